#pragma once
// Root of every reference-counted model or controller object that a Value can hold.
#include <cstddef>
#include <memory>
#include <string>

namespace fm {

class Object : public std::enable_shared_from_this<Object> {
public:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    // The class name the object reports (archives and diagnostics).
    virtual std::string className() const { return "NSObject"; }
    // Equality and hash default to identity; value-like classes override both together.
    virtual bool isEqual(const Object& other) const { return this == &other; }
    virtual std::size_t hash() const { return std::hash<const void*>()(this); }
    virtual std::string description() const;
};

using ObjectPtr = std::shared_ptr<Object>;

}  // namespace fm
