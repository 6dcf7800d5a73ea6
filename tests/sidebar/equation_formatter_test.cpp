// The number formatter reads typed arithmetic through the expression helper; node, an independent engine, is
// the peer for what the expressions are worth.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "sidebar/EquationNumberFormatter.h"
#include "sidebar_test_support.h"

using namespace fm;
using namespace fm::testing;

namespace {

// What the formatter must read for `expression`, computed by node with the formatter's rules (a value that is
// not a normal number reads 0, a normal one is divided by the multiplier).
double nodeReading(const std::string& expression, double multiplier) {
    std::string script =
        "let r; try { r = eval(process.argv[1]); } catch (e) { r = 0; } "
        "if (typeof r !== 'number' || !isFinite(r) || r === 0 || Math.abs(r) < 2.2250738585072014e-308) r = 0; "
        "else r = r / " +
        std::to_string(multiplier) + "; console.log(r.toPrecision(17));";
    std::string out = commandOutput("node -e \"" + script + "\" -- '" + expression + "'");
    return std::stod(out);
}

}  // namespace

TEST(EquationNumberFormatter, ReadsWhatAJavaScriptEngineReads) {
    struct Case {
        std::string typed, expression;  // what is typed, what the formatter hands to the engine
        double multiplier;
        std::string suffix;
    } cases[] = {
        {"2*3+1", "2*3+1", 1, ""},     {"1,5", "1.5", 1, ""},         {"10/4", "10/4", 1, ""},
        {"1/0", "1/0", 1, ""},         {"hello", "hello", 1, ""},     {"1e-320", "1e-320", 1, ""},
        {"50", "50", 100, "%"},        {"12°", "12", 1, "°"},         {"-(3+4)*2", "-(3+4)*2", 1, ""},
        {"0.1+0.2", "0.1+0.2", 1, ""}, {"Math.PI", "Math.PI", 1, ""}, {"String(7)", "String(7)", 1, ""},
    };
    for (const auto& c : cases) {
        EquationNumberFormatter formatter;
        if (c.multiplier != 1) formatter.multiplier = c.multiplier;
        formatter.positiveSuffix = formatter.negativeSuffix = c.suffix;
        EXPECT_EQ(formatter.getObjectValue(c.typed), nodeReading(c.expression, c.multiplier)) << c.typed;
    }
    EquationNumberFormatter plain;
    EXPECT_EQ(plain.getObjectValue(""), 0);
    EXPECT_EQ(plain.getObjectValue("2*3+1"), 7);
    EXPECT_EQ(plain.getObjectValue("1,5"), 1.5);
    EquationNumberFormatter percent;
    percent.multiplier = 100;
    EXPECT_EQ(percent.getObjectValue("50"), 0.5);
}

TEST(EquationNumberFormatter, ExpressionsShareNoStateAndARunawayReadsZeroInTime) {
    EquationNumberFormatter formatter;
    EXPECT_EQ(formatter.getObjectValue("x=5"), 5);
    EXPECT_EQ(formatter.getObjectValue("x"), 0);  // a fresh heap: x is not defined
    EXPECT_EQ(formatter.getObjectValue("this.y = 3; y"), 3);
    EXPECT_EQ(formatter.getObjectValue("typeof y === 'undefined' ? 1 : 2"), 1);

    int before = ExpressionEvaluator::shared().helperPid();
    ASSERT_GT(before, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(formatter.getObjectValue("while(1){}"), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));  // its processor time used up, or the 5 s wait; never an endless wait
    // The runaway helper is gone (reaped: no process with its id is left).
    EXPECT_EQ(ExpressionEvaluator::shared().helperPid(), 0);
    EXPECT_EQ(kill(before, 0), -1);
    EXPECT_EQ(formatter.getObjectValue("6*7"), 42);
    EXPECT_NE(ExpressionEvaluator::shared().helperPid(), before);

    // Memory is capped: a string that doubles without end fails inside the helper and reads 0.
    EXPECT_EQ(formatter.getObjectValue("var s='x'; for(;;) s+=s; 1"), 0);
    EXPECT_EQ(formatter.getObjectValue("2+2"), 4);
}

TEST(EquationNumberFormatter, AHelperScheduledLateStillAnswers) {
    // On a busy machine the helper may get no processor time for longer than the limit: its answer still counts.
    EquationNumberFormatter formatter;
    ASSERT_EQ(formatter.getObjectValue("1+1"), 2);
    int helper = ExpressionEvaluator::shared().helperPid();
    ASSERT_GT(helper, 0);
    ASSERT_EQ(kill(helper, SIGSTOP), 0);
    std::thread resume([helper] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // stands for a machine that is busy
        kill(helper, SIGCONT);
    });
    EXPECT_EQ(formatter.getObjectValue("180"), 180);
    resume.join();
    EXPECT_EQ(ExpressionEvaluator::shared().helperPid(), helper);
}

TEST(EquationNumberFormatter, NoHelperIsLeftAtExit) {
    // A child process uses the formatter and exits; its helper must be gone by then.
    std::string helperPid = commandOutput(
        "FABLEMARK_EVAL_CHILD=1 /proc/" + std::to_string(getpid()) +
        "/exe --gtest_filter=EquationNumberFormatter.ChildUsesTheHelper 2>/dev/null | grep '^helper ' | cut -d' ' -f2");
    ASSERT_FALSE(helperPid.empty());
    EXPECT_EQ(kill(std::stoi(helperPid), 0), -1) << "helper " << helperPid << " outlived the application";
}

TEST(EquationNumberFormatter, ChildUsesTheHelper) {
    if (!getenv("FABLEMARK_EVAL_CHILD")) GTEST_SKIP() << "run by NoHelperIsLeftAtExit";
    EquationNumberFormatter formatter;
    EXPECT_EQ(formatter.getObjectValue("1+1"), 2);
    printf("helper %d\n", ExpressionEvaluator::shared().helperPid());
    fflush(stdout);
}

TEST(EquationNumberFormatter, ShowsValuesWithMultiplierDigitsAndSuffix) {
    EquationNumberFormatter f;
    EXPECT_EQ(f.stringForValue(7), "7");
    EXPECT_EQ(f.stringForValue(2.345), "2.35");
    EXPECT_EQ(f.stringForValue(-0.001), "0");
    f.multiplier = 100;
    f.positiveSuffix = f.negativeSuffix = "%";
    EXPECT_EQ(f.stringForValue(0.5), "50%");
    EXPECT_EQ(f.getObjectValue(f.stringForValue(0.5)), 0.5);
}
