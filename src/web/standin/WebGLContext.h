#pragma once
// Stand-in for the web page (chosen by engine/CoreGL.h): the page's one WebGL 2 context, current for the whole
// run; the stack of the desktop program has nothing to do here.
namespace fm {

using GLContextRef = void*;

inline GLContextRef globalGLContext() { return reinterpret_cast<GLContextRef>(1); }
inline void pushFablemarkGLContext() {}
inline void popFablemarkGLContext() {}
inline bool activeContextAvaible() { return true; }
inline GLContextRef currentGLContext() { return globalGLContext(); }
inline void addGLContextDestroyHook(void (*)(GLContextRef)) {}

}  // namespace fm
