#pragma once
// The number formatter of the number fields. Typed text is read as an arithmetic expression ("2*3+1" reads 7,
// "1,5" 1.5); numbers are shown with the formatter's multiplier, fraction digits and suffixes.
//
// Expressions are evaluated by JavaScript in a separate helper program, fablemark-eval (an ECMAScript engine,
// a fresh heap for every expression, memory capped), so nothing typed in one field changes what another reads,
// and an expression that runs away cannot hold up the application: a helper that spends more than 100 ms of
// processor time on an expression is killed, the text reads 0 and a new helper takes the next expression (on a
// busy machine an answer may come later than 100 ms and still counts; a helper that gets no processor time is
// given up after 5 s). Main thread.
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace fm {

class EquationNumberFormatter {
public:
    // Reading typed text. Always succeeds: suffixes are removed, "," becomes ".", empty text is 0; an
    // expression whose value is not a normal number (zero, subnormal, infinite, NaN, not a number at all, an
    // error, too slow) is 0; otherwise the value divided by the multiplier.
    double getObjectValue(const std::string& text) const;
    // The text shown for a value: value x multiplier, at most maximumFractionDigits fraction digits (no trailing
    // zeros), "-" for negatives, then the positive or negative suffix.
    std::string stringForValue(double value) const;

    std::string positiveSuffix, negativeSuffix;
    std::optional<double> multiplier;
    std::optional<double> minimum, maximum;
    int maximumFractionDigits = 2;
    bool allowsFloats = true;

    // The multiplier in effect (a missing or zero multiplier counts as 1).
    double effectiveMultiplier() const { return multiplier && *multiplier != 0 ? *multiplier : 1.0; }
};

// The helper that evaluates expressions, shared by every formatter of the process.
class ExpressionEvaluator {
public:
    static ExpressionEvaluator& shared();
    // The number the JavaScript program evaluates to; none for anything else or when the helper cannot answer
    // within the time limit of its own processor time (it is then killed; the next call starts a new one).
    std::optional<double> evaluate(const std::string& program);
    // The helper's process id (0 when none runs), for tests.
    int helperPid() const { return pid_; }
    // Ends the helper (it is started again on demand). Called at exit.
    void stop();
    void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    // The helper program: $FABLEMARK_EVAL_HELPER, else fablemark-eval beside the running executable, else the
    // one of the build tree.
    static std::string helperPath();

    ~ExpressionEvaluator();

private:
    ExpressionEvaluator() = default;
    bool start();
    // The next line from the helper, or none when it does not come by the deadline or the helper is gone.
    // `gone` (when given) tells a helper that ended from one that did not answer in time.
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline, bool* gone = nullptr);
    // The answer to the question just written, within the time limit of the helper's processor time.
    std::optional<std::string> awaitAnswer();
    // The helper's processor time on `clock`, or the wall time since `start` where there is no such clock.
    static std::chrono::nanoseconds helperTime(clockid_t clock, std::chrono::steady_clock::time_point start);
    static constexpr std::chrono::seconds kWaitLimit{5};
    int pid_ = 0;
    int toHelper_ = -1, fromHelper_ = -1;
    std::string pending_;  // bytes read past the last answer
    std::chrono::milliseconds timeLimit_{100};
};

}  // namespace fm
