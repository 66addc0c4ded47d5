// Linear-time forms of the built-in command and git expressions. A backtracking engine can spend
// time quadratic (or worse) in the length of a command on some of them as written, so an ordinary
// long command, such as a heredoc of many curl lines, would run into the time limit and be blocked.
// Each form below gives the same matches as its expression; the parity tests compare them with
// PCRE and with ICU searching the expression as written.

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Hook/Guard/GuardConfig.h"
#include "Hook/Guard/RuleEvaluatorSupport.h"
#include "Platform/Regex/Regex.h"

namespace tervix::RuleEvaluator::detail {
namespace {
using platform::MatchResult;
using platform::Regex;
using platform::RegexSearch;
using platform::RegexSubject;

// The one expression: a built-in that runs in linear time as written, or a rewrite of one with
// atomic groups where giving characters back can never lead to a match. (ICU runs an atomic group
// around a repeated character class as one scan; a possessive quantifier saves a backtracking
// state for every character it takes, which is many times slower.)
class SingleExpression final : public BuiltInExpression {
public:
    SingleExpression(std::string_view source, bool caseInsensitive) : regex_(Regex::compile(source, caseInsensitive)) {}
    [[nodiscard]] MatchResult find(const RegexSubject& subject) const override {
        return regex_ ? regex_->find(subject) : MatchResult::NoMatch;
    }

private:
    std::optional<Regex> regex_;
};

// "head[^|]*\|tail", where the head holds no bar. Every head within one stage of a pipeline meets
// the same bar, the one that ends the stage, so only the first head of each stage needs testing.
// "head(?>[^|]*)(\|tail)?" reads a stage once and the next search resumes at its bar; a match is
// one in which the bar and the tail took part.
class FirstHeadPerStage final : public BuiltInExpression {
public:
    FirstHeadPerStage(std::string_view head, std::string_view tail, bool caseInsensitive)
        : regex_(Regex::compile(std::string(head) + R"((?>[^|]*)(\|)" + std::string(tail) + ")?", caseInsensitive)),
          tailGroup_(groupsIn(head) + 1) {}

    [[nodiscard]] MatchResult find(const RegexSubject& subject) const override {
        if (!regex_) return MatchResult::NoMatch;
        RegexSearch search(*regex_, subject);
        MatchResult found = MatchResult::NoMatch;
        while ((found = search.findNext()) == MatchResult::Match) {
            if (search.participated(tailGroup_)) return MatchResult::Match;
        }
        return found;
    }

private:
    static std::int32_t groupsIn(std::string_view expression) {
        const auto regex = Regex::compile(expression);
        return regex ? regex->groupCount() : 0;
    }

    std::optional<Regex> regex_;
    std::int32_t tailGroup_;
};

// "head.*?tail", where the head ends in a run of blanks, the tail cannot begin with a blank, and
// no head can begin inside another. Such a tail begins at or after the end of a head's blanks, so
// the expression matches when a tail begins on the line where some head ends. The heads are found
// once each, in order; the end of a line and the next tail are searched for only past the last
// ones found, so no stretch of text is read more than a few times.
class TailOnHeadsLine final : public BuiltInExpression {
public:
    TailOnHeadsLine(std::string_view head, std::string_view tail, bool caseInsensitive)
        : head_(Regex::compile(head, caseInsensitive)),
          tail_(Regex::compile(tail, caseInsensitive)),
          lineRest_(Regex::compile(".*")) {}

    [[nodiscard]] MatchResult find(const RegexSubject& subject) const override {
        if (!head_ || !tail_ || !lineRest_) return MatchResult::NoMatch;
        RegexSearch heads(*head_, subject);
        RegexSearch tails(*tail_, subject);
        RegexSearch lines(*lineRest_, subject);
        const auto beyondText = static_cast<std::int32_t>(subject.utf16().size()) + 1;
        std::int32_t lineEnd = -1;   // where the line of the last head's end stops
        std::int32_t nextTail = -1;  // the first tail at or after the last head's end
        MatchResult found = MatchResult::NoMatch;
        while ((found = heads.findNext()) == MatchResult::Match) {
            const std::int32_t headEnd = heads.end();
            if (headEnd > lineEnd) {
                if (lines.matchAt(headEnd) == MatchResult::TimedOut) return MatchResult::TimedOut;
                lineEnd = lines.end();
            }
            if (nextTail < headEnd) {
                const MatchResult tail = tails.findFrom(headEnd);
                if (tail == MatchResult::TimedOut) return MatchResult::TimedOut;
                nextTail = tail == MatchResult::Match ? tails.start() : beyondText;
            }
            if (nextTail <= lineEnd) return MatchResult::Match;
        }
        return found;
    }

private:
    std::optional<Regex> head_;
    std::optional<Regex> tail_;
    std::optional<Regex> lineRest_;
};

constexpr std::string_view kStageGap = R"([^|]*\|)";
constexpr std::string_view kLazyGap = ".*?";

std::unique_ptr<BuiltInExpression> linearForm(std::string_view source, bool caseInsensitive) {
    const std::pair<std::string_view, std::string_view> rewrites[] = {
        // rm with a recursive and a force flag aimed at the root or the home folder. Every flag
        // word and every run of blanks is followed by a character it cannot hold, so each is
        // taken whole and nothing is tried twice: the first flag word is read up to its first f
        // (or r) with the letter class less that letter, which under case folding is the class
        // less f and F (or r and R); the second must end in its letter, which a look back tests.
        {GuardConfig::defaultBlockedCommands[0],
         R"(rm(?>\s+)(-(?>[a-eg-zA-EG-Z]*)f(?>[a-zA-Z]*)(?>\s+)(-(?>[a-zA-Z]*)(?<=r)|--recursive)|(-(?>[a-qs-zA-QS-Z]*)r(?>[a-zA-Z]*)(?>\s+)(-(?>[a-zA-Z]*)(?<=f)|--force))|--force(?>\s+)--recursive|--recursive(?>\s+)--force)(?>\s+)(/\s|/\s*$|~/|~\s|/\s*\*|\$HOME))"},
        // DELETE FROM a table at the end: the name, the blanks and the semicolon are each followed
        // by a character they cannot hold, and two runs of blanks are no longer split every way.
        {GuardConfig::defaultWarnCommands[11], R"(DELETE(?>\s+)FROM(?>\s+)(?>\w+)(?>\s*)(?>;?)(?>\s*)$)"},
    };
    for (const auto& [original, rewritten] : rewrites) {
        if (source == original) return std::make_unique<SingleExpression>(rewritten, caseInsensitive);
    }
    if (const size_t gap = source.find(kStageGap); gap != std::string_view::npos) {
        return std::make_unique<FirstHeadPerStage>(source.substr(0, gap), source.substr(gap + kStageGap.size()),
                                                   caseInsensitive);
    }
    if (const size_t gap = source.find(kLazyGap); gap != std::string_view::npos) {
        return std::make_unique<TailOnHeadsLine>(source.substr(0, gap), source.substr(gap + kLazyGap.size()),
                                                 caseInsensitive);
    }
    return std::make_unique<SingleExpression>(source, caseInsensitive);
}

struct BuiltIn {
    std::string_view source;
    bool caseInsensitive;
    std::once_flag compiled;
    std::unique_ptr<BuiltInExpression> form;
};

std::vector<std::unique_ptr<BuiltIn>>& builtIns() {
    static std::vector<std::unique_ptr<BuiltIn>> entries = [] {
        std::vector<std::unique_ptr<BuiltIn>> out;
        const auto add = [&out](std::string_view source, bool caseInsensitive) {
            out.push_back(std::make_unique<BuiltIn>());
            out.back()->source = source;
            out.back()->caseInsensitive = caseInsensitive;
        };
        // The settings' expressions are matched without regard to case.
        for (std::string_view source : GuardConfig::defaultBlockedCommands)
            add(source, true);
        for (std::string_view source : GuardConfig::defaultWarnCommands)
            add(source, true);
        for (const GitExpressionSource& git : kGitExpressions)
            add(git.source, git.caseInsensitive);
        return out;
    }();
    return entries;
}

// A character that stands for itself in an expression wherever it is.
bool isPlain(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_=<>:/,;'\"@%&!~").find(c) != std::string_view::npos;
}

// Whether `source` has an alternative outside every group, so that no literal is common to all
// its matches.
bool hasTopLevelAlternative(std::string_view source) {
    int depth = 0;
    bool inClass = false;
    for (size_t i = 0; i < source.size(); ++i) {
        const char c = source[i];
        if (c == '\\') {
            ++i;
        } else if (inClass) {
            inClass = c != ']';
        } else if (c == '[') {
            inClass = true;
            // A bracket first in the class (after any caret) is one of its characters.
            if (i + 1 < source.size() && source[i + 1] == '^') ++i;
            if (i + 1 < source.size() && source[i + 1] == ']') ++i;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth <= 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

const BuiltInExpression* builtInExpression(std::string_view source, bool caseInsensitive) {
    for (const auto& builtIn : builtIns()) {
        if (builtIn->source != source || builtIn->caseInsensitive != caseInsensitive) continue;
        std::call_once(builtIn->compiled, [&] { builtIn->form = linearForm(source, caseInsensitive); });
        return builtIn->form.get();
    }
    return nullptr;
}

std::string requiredLiteral(std::string_view source, bool caseInsensitive) {
    if (hasTopLevelAlternative(source)) return {};
    size_t i = source.starts_with("\\b") ? 2 : 0;
    std::string literal;
    for (; i < source.size() && isPlain(source[i]); ++i) {
        const char next = i + 1 < source.size() ? source[i + 1] : '\0';
        if (next == '*' || next == '?' || next == '{') break;  // this character may be absent
        literal += caseInsensitive ? static_cast<char>(std::tolower(static_cast<unsigned char>(source[i]))) : source[i];
        if (next == '+') break;
    }
    return literal;
}

bool mayMatch(const RegexSubject& subject, std::string_view literal, bool caseInsensitive) {
    if (literal.empty()) return true;
    const std::u16string_view text = subject.utf16();
    if (!caseInsensitive) {
        const std::u16string wide(literal.begin(), literal.end());
        return text.find(wide) != std::u16string_view::npos;
    }
    std::u16string folded(text.size(), u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0x80) return true;
        folded[i] = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return folded.find(std::u16string(literal.begin(), literal.end())) != std::u16string::npos;
}

}  // namespace tervix::RuleEvaluator::detail
