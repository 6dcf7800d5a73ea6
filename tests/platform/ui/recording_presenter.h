#pragma once
// An alert presenter for tests: it records every alert (and where it was shown) and answers `answer`.
#include <functional>
#include <vector>

#include "platform/ui/Alert.h"

namespace fm {

class RecordingPresenter : public AlertPresenter {
public:
    struct Shown {
        Alert alert;
        QWidget* window = nullptr;
        bool sheet = false;
        bool hasCompletion = false;
    };

    int runModal(const Alert& alert) override {
        shown.push_back({alert, nullptr, false, false});
        return answer;
    }
    void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) override {
        shown.push_back({alert, window, true, static_cast<bool>(completion)});
        if (completion) completion(answer);
    }

    std::vector<Shown> shown;
    int answer = AlertFirstButtonReturn;
};

}  // namespace fm
