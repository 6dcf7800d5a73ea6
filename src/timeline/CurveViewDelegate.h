#pragma once
// Told when the animation info of a curve view changed (a handle drag ended, a preset or a field was applied).
namespace fm {

class CurveView;

class CurveViewDelegate {
public:
    virtual ~CurveViewDelegate() = default;
    // `sender` answers the changed info.
    virtual void curveViewChangedInfo(CurveView* sender) = 0;
};

}  // namespace fm
