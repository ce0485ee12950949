#pragma once
// UAI model files: reading and writing models (MARKOV, BAYES; potential or log domain),
// evidence and MPE results. Energies are -ln(potential); a zero potential becomes a finite
// hard cost that exceeds the energy of every labelling using none. Every count read from a
// file is checked against what the rest of the file can hold before anything is allocated.
// Bad input throws ParseError naming the file, line and token; a directory is refused by name
// and a NUL byte ends the reading of any input at once (so a device of endless zeros does too),
// as does a size beyond what the counts read so far call for (an endless text, say).
// BAYES files hold one CPT per variable, the variable last in its scope, and every conditional
// distribution sums to 1 within kBayesTolerance. Evidence conditions a model: observed
// variables are fixed and removed (see kovarn/graphicalmodel/conditioning.hpp).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "kovarn/graphicalmodel/conditioning.hpp"
#include "kovarn/graphicalmodel/graphicalmodel.hpp"
#include "kovarn/io/output.hpp"
#include "kovarn/utilities/error.hpp"

namespace kovarn {
namespace uai {

// The model of UAI files: values held and summed in double.
typedef GraphicalModel<
    double, Adder,
    meta::TypeList<ExplicitFunction<double, std::size_t, std::size_t>, meta::ListEnd>,
    DiscreteSpace<std::size_t, std::size_t>, false>
    Model;

// A malformed file. what() is "Kovarn error: FILE:LINE: MESSAGE"; message() is the part after
// "Kovarn error: ", for programs that print their own diagnostics. line() is 0 when the
// problem has no line (a file that cannot be opened).
class ParseError : public RuntimeError {
public:
    ParseError(const std::string& file, std::size_t line, const std::string& message)
        : RuntimeError(compose(file, line, message)), file_(file), line_(line),
          message_(compose(file, line, message)) {}

    const std::string& file() const noexcept { return file_; }
    std::size_t line() const noexcept { return line_; }
    const std::string& message() const noexcept { return message_; }

private:
    static std::string compose(const std::string& file, std::size_t line,
                               const std::string& message) {
        return line == 0 ? file + ": " + message
                         : file + ":" + std::to_string(line) + ": " + message;
    }

    std::string file_;
    std::size_t line_;
    std::string message_;
};

// Which numbers a model file holds: potentials, or logarithms of potentials.
enum class Domain { POTENTIAL, LOG, FROM_EXTENSION };

struct ReadOptions {
    // FROM_EXTENSION: the log domain exactly when the file name ends in ".LG" (any case).
    Domain domain = Domain::FROM_EXTENSION;
    // Base of the logarithms of a log-domain file.
    double logBase = 2.718281828459045;
    // Energy of a zero potential; when absent, the default hard cost (see hardCost).
    std::optional<double> zeroCost;
};

// How far each conditional distribution of a BAYES file may sum from 1.
const double kBayesTolerance = 1e-3;

// What readModel learnt beyond the model itself.
struct ReadInfo {
    bool bayes = false;
    // The energy given to zero potentials.
    double hardCost = 0.0;
    std::size_t zeroPotentials = 0;
    // Every zero potential: (function index, offset in its table, first variable fastest).
    std::vector<std::pair<std::size_t, std::size_t>> zeros;
    // The hard cost is the default one: it exceeds the energy of every labelling that takes no
    // zero potential, so zero potentials are constraints. With ReadOptions::zeroCost they are
    // costs.
    bool hard = false;
};

// Observed variables of an evidence file, with the line of each observation.
struct Evidence {
    struct Observation {
        std::size_t variable;
        std::size_t label;
        std::size_t line;
    };
    std::string file;
    std::vector<Observation> observations;
};

// A source of text in pieces: read(buffer, n) stores up to n bytes and returns how many, 0 at
// the end; it throws to report an error.
using PieceReader = std::function<std::size_t(char*, std::size_t)>;

namespace detail_uai {

[[noreturn]] inline void failBinary(const std::string& name) {
    throw ParseError(name, 0, "holds a NUL byte: not a text file");
}

// Whitespace-separated tokens of a file, with line numbers. A line whose first token is "c" is
// a comment. The text is held whole, or read in pieces from a PieceReader of which only a window
// around the current token is held.
class Tokens {
public:
    Tokens(std::string text, std::string file)
        : text_(std::move(text)), file_(std::move(file)), size_(text_.size()), total_(size_),
          end_(true) {}

    // Text read in pieces from read, which gives at most size bytes in all (the bound of the
    // checks of counts against what the rest of the file can hold). A NUL byte is refused as
    // soon as it is read.
    Tokens(PieceReader read, std::uint64_t size, std::string file)
        : file_(std::move(file)), read_(std::move(read)), total_(size), end_(false) {}

    const std::string& file() const noexcept { return file_; }
    std::size_t line() const noexcept { return line_; }

    // The next token, or an empty view at the end of the file. The view is valid until the next
    // call.
    std::string_view next() {
        for (;;) {
            skipSpace();
            if (pos_ == size_) {
                return std::string_view();
            }
            const bool first = lineStart_;
            wholeToken();
            const std::size_t begin = pos_;
            while (pos_ < size_ && !isSpace(text_[pos_])) {
                ++pos_;
            }
            lineStart_ = false;
            const std::string_view token(text_.data() + begin, pos_ - begin);
            tokenLine_ = line_;
            if (first && token == "c") {
                for (;;) {
                    while (pos_ < size_ && text_[pos_] != '\n') {
                        ++pos_;
                    }
                    if (pos_ < size_ || !more()) {
                        break;
                    }
                }
                continue;
            }
            return token;
        }
    }

    // The line of the token last returned.
    std::size_t tokenLine() const noexcept { return tokenLine_; }

    // An upper bound of the tokens left: each takes one byte and a separator.
    std::size_t maxTokensLeft() const noexcept {
        const std::uint64_t done = dropped_ + pos_;
        return static_cast<std::size_t>(done >= total_ ? 0 : (total_ - done + 1) / 2);
    }

    [[noreturn]] void fail(const std::string& message) const {
        throw ParseError(file_, tokenLine_, message);
    }

    [[noreturn]] void failAt(std::string_view token, const std::string& expected) const {
        if (token.empty()) {
            throw ParseError(file_, tokenLine_, "unexpected end of file, expected " + expected);
        }
        throw ParseError(file_, tokenLine_, "found '" + shown(token) + "', expected " + expected);
    }

    // A token that must be a non-negative integer.
    // what, followed by index unless it is npos, names the expected item in messages; the
    // text is built only on failure.
    std::uint64_t integer(const char* what, std::size_t index = npos) {
        std::uint64_t value = 0;
        if (convertInPlace(value)) {
            return value;
        }
        const std::string_view token = next();
        const char* end = token.data() + token.size();
        const auto result = std::from_chars(token.data(), end, value);
        if (token.empty() || result.ec != std::errc() || result.ptr != end) {
            failAt(token, named(what, index) + " (a non-negative integer)");
        }
        return value;
    }

    // A token that must be a finite real number.
    double real(const char* what, std::size_t index = npos) {
        double value = 0.0;
        if (convertInPlace(value)) {
            return value;
        }
        std::string_view token = next();
        if (!token.empty() && token.front() == '+') {
            token.remove_prefix(1);
        }
        value = 0.0;
        const char* end = token.data() + token.size();
        const auto result = std::from_chars(token.data(), end, value);
        if (result.ptr != end || token.empty() ||
            (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)) {
            failAt(token, named(what, index) + " (a number)");
        }
        if (result.ec == std::errc::result_out_of_range) {
            // Underflow reads as the nearest representable value; overflow is refused below.
            value = std::strtod(std::string(token).c_str(), nullptr);
        }
        if (std::isnan(value)) {
            fail("found '" + shown(token) + "', expected " + named(what, index) + ", not NaN");
        }
        if (std::isinf(value)) {
            fail("found '" + shown(token) + "', expected " + named(what, index) + ", not infinity");
        }
        return value;
    }

    // Throws unless count items of at least minTokens tokens each fit in the rest of the file.
    void checkFits(std::uint64_t count, std::uint64_t minTokens, const std::string& what) const {
        if (count > maxTokensLeft() / minTokens) {
            fail(what + " " + std::to_string(count) +
                 " is larger than the rest of the file can hold");
        }
    }

    void expectEnd() {
        const std::string_view token = next();
        if (!token.empty()) {
            fail("found '" + shown(token) + "' after the end of the data");
        }
    }

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    static std::string named(const char* what, std::size_t index) {
        return index == npos ? std::string(what) : what + (" " + std::to_string(index));
    }

    static std::string shown(std::string_view token) {
        std::string s(token.substr(0, 40));
        if (token.size() > 40) {
            s += "...";
        }
        for (char& c : s) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
                c = '?';
            }
        }
        return s;
    }

private:
    // Fast path of integer and real: converts the next token in place, without finding its
    // end first, when it is a plain number. False, with nothing consumed but white space,
    // for anything else (a comment, a '+', infinity or NaN, an error), which the full path
    // then handles.
    template<class NUMBER>
    bool convertInPlace(NUMBER& value) {
        skipSpace();
        // A number is short: the whole token is in the window unless the window ends close by.
        if (!end_ && size_ - pos_ < 64) {
            wholeToken();
        }
        if (pos_ == size_ || text_[pos_] == 'c') {
            return false;
        }
        const char* end = text_.data() + size_;
        const auto result = std::from_chars(text_.data() + pos_, end, value);
        // A number that runs to the end of the window may go on in the next piece.
        if (result.ec != std::errc() || (result.ptr != end && !isSpace(*result.ptr)) ||
            (result.ptr == end && !end_)) {
            return false;
        }
        if constexpr (std::is_floating_point<NUMBER>::value) {
            if (!std::isfinite(value)) {
                return false;
            }
        }
        pos_ = static_cast<std::size_t>(result.ptr - text_.data());
        lineStart_ = false;
        tokenLine_ = line_;
        return true;
    }

    static bool isSpace(char c) noexcept {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    void skipSpace() {
        for (;;) {
            while (pos_ < size_ && isSpace(text_[pos_])) {
                if (text_[pos_] == '\n') {
                    ++line_;
                    lineStart_ = true;
                }
                ++pos_;
            }
            if (pos_ < size_ || !more()) {
                return;
            }
        }
    }

    // Makes the window hold the token at pos_ whole: up to a space, or to the end of the text.
    void wholeToken() {
        std::size_t scan = pos_;
        for (;;) {
            while (scan < size_ && !isSpace(text_[scan])) {
                ++scan;
            }
            const std::size_t offset = scan - pos_;
            if (scan < size_ || !more()) {
                return;
            }
            scan = pos_ + offset;
        }
    }

    // Reads the next piece into the window, dropping what lies before pos_; false at the end.
    bool more() {
        if (end_) {
            return false;
        }
        if (pos_ > 0) {
            dropped_ += pos_;
            std::memmove(text_.data(), text_.data() + pos_, size_ - pos_);
            size_ -= pos_;
            pos_ = 0;
        }
        // A token longer than the window doubles it.
        if (size_ == text_.size()) {
            text_.resize(std::max<std::size_t>(kPiece, 2 * text_.size()));
        }
        const std::size_t room = text_.size() - size_;
        const std::size_t got = std::min(read_(text_.data() + size_, room), room);
        if (std::memchr(text_.data() + size_, '\0', got) != nullptr) {
            failBinary(file_);
        }
        size_ += got;
        end_ = got == 0;
        return !end_;
    }

    static constexpr std::size_t kPiece = 1 << 16;

    // The window: text_[0, size_) holds the text from byte dropped_ on.
    std::string text_;
    std::string file_;
    PieceReader read_;
    std::size_t size_ = 0;
    // The bytes of the whole text, or a bound of them; those dropped before the window.
    std::uint64_t total_;
    std::uint64_t dropped_ = 0;
    // No piece is left to read.
    bool end_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t tokenLine_ = 1;
    bool lineStart_ = true;
};

// What a format calls for, learnt token by token while a file is read: the tokens its counts
// ask for so far (those taken included, each count still unread at its least). A reader stops
// at a size limit derived from it, so that an endless input ends quickly whatever it holds.
class Promise {
public:
    virtual ~Promise() = default;
    // Takes the next token; false once the tokens can no longer be the format's (reading then
    // stops early and the parser reports the fault at that token).
    virtual bool take(std::string_view token) = 0;
    double tokens() const { return tokens_; }

protected:
    double tokens_ = 0.0;
};

// The bytes a file may hold for the tokens its counts call for: generous room for every token
// and its white space, and for comments.
inline double sizeLimit(const Promise& promise) { return 1048576.0 + 64.0 * promise.tokens(); }

inline bool readCount(std::string_view token, std::uint64_t& value) {
    const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
    return !token.empty() && result.ec == std::errc() && result.ptr == token.data() + token.size();
}

// Model files: kind, n, n label counts, F, F scopes (size and variables), F tables (size and
// values).
class ModelPromise final : public Promise {
public:
    bool take(std::string_view token) override {
        std::uint64_t value = 0;
        const bool count = readCount(token, value);
        const double v = static_cast<double>(value);
        switch (stage_) {
        case KIND:
            tokens_ = 2.0;
            stage_ = VARIABLES;
            return token == "MARKOV" || token == "BAYES";
        case VARIABLES:
            tokens_ += v + 1.0;
            left_ = value;
            stage_ = left_ == 0 ? FACTORS : LABELS;
            return count;
        case LABELS:
            stage_ = --left_ == 0 ? FACTORS : LABELS;
            return count;
        case FACTORS:
            tokens_ += 2.0 * v;
            factors_ = value;
            done_ = 0;
            stage_ = factors_ == 0 ? END : SCOPE;
            return count;
        case SCOPE:
        case TABLE:
            tokens_ += v;
            left_ = value;
            next(stage_ == SCOPE ? SCOPE_VARIABLES : VALUES);
            return count;
        case SCOPE_VARIABLES:
            --left_;
            next(SCOPE_VARIABLES);
            return count;
        case VALUES:
            --left_;
            next(VALUES);
            return true;
        case END:
            return false;
        }
        return false;
    }

private:
    enum Stage { KIND, VARIABLES, LABELS, FACTORS, SCOPE, SCOPE_VARIABLES, TABLE, VALUES, END };

    // Within a scope or a table (stage) while items are left; then the next factor's, or the
    // first table after the last scope, or the end after the last table.
    void next(const Stage within) {
        if (left_ > 0) {
            stage_ = within;
            return;
        }
        const bool scopes = within == SCOPE_VARIABLES;
        if (++done_ < factors_) {
            stage_ = scopes ? SCOPE : TABLE;
        } else if (scopes) {
            done_ = 0;
            stage_ = TABLE;
        } else {
            stage_ = END;
        }
    }

    Stage stage_ = KIND;
    std::uint64_t left_ = 0;
    std::uint64_t factors_ = 0;
    std::uint64_t done_ = 0;
};

// Evidence files: "n v1 x1 ... vn xn", or n samples of that form; the larger call of the two.
class EvidencePromise final : public Promise {
public:
    bool take(std::string_view token) override {
        std::uint64_t value = 0;
        if (!readCount(token, value)) {
            return false;
        }
        ++taken_;
        const double v = static_cast<double>(value);
        if (taken_ == 1) {
            single_ = 1.0 + 2.0 * v;
            samples_ = value;
            samplesCall_ = 1.0 + v;
        } else if (samples_ > 0 && left_ == 0) {
            // The observation count of the next sample.
            --samples_;
            left_ = 2 * value;
            samplesCall_ += 2.0 * v;
        } else if (left_ > 0) {
            --left_;
        }
        tokens_ = std::max(single_, samplesCall_);
        return true;
    }

private:
    std::uint64_t taken_ = 0;
    std::uint64_t samples_ = 0; // samples whose count is still unread
    std::uint64_t left_ = 0;    // tokens left in the current sample
    double single_ = 0.0;
    double samplesCall_ = 0.0;
};

// Result files: "MPE" or "MAP", then blocks ("-BEGIN-" before each of several) of
// "n x1 ... xn", possibly after an evidence count. Every solution a file holds is read.
class ResultPromise final : public Promise {
public:
    bool take(std::string_view token) override {
        if (first_) {
            first_ = false;
            tokens_ = 1.0;
            before_ = 1.0;
            return token == "MPE" || token == "MAP";
        }
        if (token == "-BEGIN-") {
            // The separators count with their blocks: a file of separators alone gets no room.
            before_ += static_cast<double>(inBlock_);
            inBlock_ = 0;
            call_ = 0.0;
            tokens_ = before_;
            return true;
        }
        std::uint64_t value = 0;
        if (!readCount(token, value)) {
            return false;
        }
        ++inBlock_;
        if (inBlock_ <= 2) {
            call_ = std::max(call_, static_cast<double>(inBlock_) + static_cast<double>(value));
        }
        tokens_ = before_ + std::max(call_, static_cast<double>(inBlock_));
        return true;
    }

private:
    bool first_ = true;
    double before_ = 0.0;       // tokens of the blocks before the current one
    std::uint64_t inBlock_ = 0; // tokens of the current block
    double call_ = 0.0;
};

// Feeds the tokens of a growing text to promise as they complete, comments skipped as Tokens
// does; a token (or comment) that reaches the end of the text so far waits for more.
class PromiseFeed {
public:
    explicit PromiseFeed(Promise& promise) : promise_(promise) {}

    // False once the promise refused a token.
    bool feed(const std::string& text) {
        const auto space = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        };
        while (ok_) {
            while (at_ < text.size() && space(text[at_])) {
                lineStart_ = lineStart_ || text[at_] == '\n';
                ++at_;
            }
            std::size_t end = at_;
            while (end < text.size() && !space(text[end])) {
                ++end;
            }
            if (end == text.size()) {
                return ok_;
            }
            const std::string_view token(text.data() + at_, end - at_);
            if (lineStart_ && token == "c") {
                const std::size_t newline = text.find('\n', end);
                if (newline == std::string::npos) {
                    return ok_;
                }
                at_ = newline;
                continue;
            }
            lineStart_ = false;
            at_ = end;
            ok_ = promise_.take(token);
        }
        return ok_;
    }

private:
    Promise& promise_;
    std::size_t at_ = 0;
    bool lineStart_ = true;
    bool ok_ = true;
};

// Reads in pieces, so that binary input ends at its first NUL byte, and any input at the size
// limit of what its counts call for (or once its tokens cannot be the format's), however long
// it is: pipes of any length work, endless input ends quickly.
inline std::string readAll(std::istream& in, const std::string& name, Promise& promise) {
    std::string text;
    PromiseFeed feed(promise);
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        if (std::memchr(buffer, '\0', got) != nullptr) {
            failBinary(name);
        }
        text.append(buffer, got);
        if (!feed.feed(text)) {
            return text;
        }
        if (static_cast<double>(text.size()) > sizeLimit(promise)) {
            std::ostringstream message;
            message << "goes on beyond what its counts call for (more than " << text.size()
                    << " bytes for " << promise.tokens() << " numbers): an endless input?";
            throw ParseError(name, 0, message.str());
        }
    }
    if (in.bad()) {
        throw ParseError(name, 0, "cannot be read");
    }
    return text;
}

// Opens path for reading. Returns the size of a regular file; 0 for anything else (a pipe, a
// device) and for a file whose size cannot be told. Throws ParseError for a directory or a file
// that cannot be opened.
inline std::uintmax_t openFile(const std::string& path, std::ifstream& in) {
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (status.type() == std::filesystem::file_type::directory) {
        throw ParseError(path, 0, "is a directory, not a file");
    }
    in.open(path, std::ios::binary);
    if (!in) {
        throw ParseError(path, 0, "cannot be opened for reading");
    }
    const std::uintmax_t size = status.type() == std::filesystem::file_type::regular
        ? std::filesystem::file_size(path, code)
        : 0;
    return code || size > std::numeric_limits<std::size_t>::max() / 2 ? 0 : size;
}

// The pieces of an open stream, named in messages by name.
inline PieceReader streamPieces(std::istream& in, const std::string& name) {
    return [&in, name](char* buffer, std::size_t n) {
        in.read(buffer, static_cast<std::streamsize>(n));
        if (in.bad()) {
            throw ParseError(name, 0, "cannot be read");
        }
        return static_cast<std::size_t>(in.gcount());
    };
}

// The contents of path; "-" is standard input. A regular file is read whole; anything else
// (a pipe, a device) within the limit of promise.
inline std::string readFile(const std::string& path, Promise& promise) {
    if (path == "-") {
        return readAll(std::cin, "<stdin>", promise);
    }
    std::ifstream in;
    // A regular file is read in one piece; anything else (a pipe, a device) in pieces.
    const std::uintmax_t size = openFile(path, in);
    if (size == 0) {
        return readAll(in, path, promise);
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        throw ParseError(path, 0, "cannot be read");
    }
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        failBinary(path);
    }
    return text;
}

inline std::string displayName(const std::string& path) { return path == "-" ? "<stdin>" : path; }

inline bool endsWithLG(const std::string& path) {
    if (path.size() < 3) {
        return false;
    }
    const std::string tail = path.substr(path.size() - 3);
    return tail[0] == '.' && (tail[1] == 'L' || tail[1] == 'l') &&
        (tail[2] == 'G' || tail[2] == 'g');
}

inline Model parseModel(Tokens& in, bool logDomain, const ReadOptions& options, ReadInfo* info) {
    if (logDomain &&
        !(options.logBase > 0.0 && options.logBase != 1.0 && std::isfinite(options.logBase))) {
        throw RuntimeError("uai::readModel: logBase must be positive, finite and not 1");
    }
    if (options.zeroCost && !std::isfinite(*options.zeroCost)) {
        throw RuntimeError("uai::readModel: zeroCost must be finite");
    }
    ReadInfo local;
    const std::string_view kind = in.next();
    if (kind == "BAYES") {
        local.bayes = true;
    } else if (kind != "MARKOV") {
        in.failAt(kind, "MARKOV or BAYES");
    }

    const std::uint64_t n = in.integer("the number of variables");
    if (n == 0) {
        in.fail("a model needs at least one variable");
    }
    in.checkFits(n, 1, "the number of variables");
    std::vector<std::size_t> cards(n);
    for (std::size_t v = 0; v < n; ++v) {
        cards[v] = in.integer("the number of labels of variable", v);
        if (cards[v] == 0) {
            in.fail("variable " + std::to_string(v) + " has 0 labels, expected at least 1");
        }
    }

    const std::uint64_t F = in.integer("the number of factors");
    if (local.bayes && F != n) {
        in.fail("a BAYES file holds one CPT per variable: " + std::to_string(F) + " factors for " +
                std::to_string(n) + " variables");
    }
    // A factor takes at least its scope size, its table size and one value.
    in.checkFits(F, 3, "the number of factors");
    // BAYES: the CPT of each variable (the factor whose scope ends with it).
    std::vector<std::size_t> cptOf(local.bayes ? n : 0, std::numeric_limits<std::size_t>::max());
    std::vector<std::size_t> scopeBegin(F + 1, 0);
    std::vector<std::size_t> scopes;
    std::vector<std::size_t> seen(n, std::numeric_limits<std::size_t>::max());
    // Factors per variable, to size the model's adjacency exactly.
    std::vector<std::size_t> degree(n, 0);
    for (std::size_t f = 0; f < F; ++f) {
        const std::uint64_t k = in.integer("the scope size of factor", f);
        if (k > n) {
            in.fail("factor " + std::to_string(f) + " has " + std::to_string(k) +
                    " variables, the model only " + std::to_string(n));
        }
        in.checkFits(k, 1, "the scope size");
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint64_t v = in.integer("a variable of factor", f);
            if (v >= n) {
                in.fail("variable " + std::to_string(v) + " of factor " + std::to_string(f) +
                        " is out of range, expected below " + std::to_string(n));
            }
            if (seen[v] == f) {
                in.fail("variable " + std::to_string(v) + " is twice in the scope of factor " +
                        std::to_string(f));
            }
            seen[v] = f;
            ++degree[v];
            scopes.push_back(v);
        }
        if (local.bayes) {
            if (k == 0) {
                in.fail("factor " + std::to_string(f) +
                        " has an empty scope, a CPT needs its variable last");
            }
            const std::size_t child = scopes.back();
            if (cptOf[child] != std::numeric_limits<std::size_t>::max()) {
                in.fail("factor " + std::to_string(f) + " is a second CPT of variable " +
                        std::to_string(child) + " (the last of its scope), after factor " +
                        std::to_string(cptOf[child]));
            }
            cptOf[child] = f;
        }
        scopeBegin[f + 1] = scopes.size();
    }

    Model gm(Model::SpaceType(cards.begin(), cards.end()));
    // Every scope has been read, so F and the degrees are counts of what the file holds.
    gm.functions<0>().reserve(F);
    gm.reserveFactors(F);
    for (std::size_t v = 0; v < n; ++v) {
        gm.reserveFactorsOfVariable(v, degree[v]);
    }
    const double scale = logDomain ? -std::log(options.logBase) : 0.0;
    // Functions whose table holds zero potentials, with the offsets, patched once the hard
    // cost is known.
    std::vector<std::pair<std::size_t, std::size_t>> zeros;
    double rangeSum = 0.0;
    double largestMin = 0.0;
    std::vector<std::size_t> order, sortedVars, shape, strides, fileLabels;
    for (std::size_t f = 0; f < F; ++f) {
        const std::size_t* scope = scopes.data() + scopeBegin[f];
        const std::size_t k = scopeBegin[f + 1] - scopeBegin[f];
        // Sorted scope, and for each sorted position the position in the file's scope.
        order.resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [scope](std::size_t a, std::size_t b) { return scope[a] < scope[b]; });
        sortedVars.resize(k);
        shape.resize(k);
        std::uint64_t size = 1;
        for (std::size_t i = 0; i < k; ++i) {
            sortedVars[i] = scope[order[i]];
            shape[i] = cards[sortedVars[i]];
            if (shape[i] > std::numeric_limits<std::uint64_t>::max() / size) {
                in.fail("the table of factor " + std::to_string(f) + " is too large");
            }
            size *= shape[i];
        }
        const std::uint64_t T = in.integer("the table size of factor", f);
        if (T != size) {
            in.fail("factor " + std::to_string(f) + " has a table of " + std::to_string(T) +
                    " values, expected " + std::to_string(size));
        }
        in.checkFits(T, 1, "the table size");
        // strides[i]: step in the model's table (first coordinate fastest) of the variable at
        // file position i.
        strides.assign(k, 0);
        std::size_t step = 1;
        for (std::size_t i = 0; i < k; ++i) {
            strides[order[i]] = step;
            step *= shape[i];
        }
        // The table is moved into the model once filled; zero potentials are patched there.
        Model::ExplicitFunctionType table(shape.begin(), shape.end());
        fileLabels.assign(k, 0);
        std::size_t offset = 0;
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        std::vector<std::size_t> zeroOffsets;
        // BAYES: the distribution being summed (the last variable runs fastest in the file).
        const std::size_t childLabels = local.bayes ? cards[scope[k - 1]] : 0;
        double distribution = 0.0;
        for (std::size_t t = 0; t < T; ++t) {
            const double value = in.real("a value of factor", f);
            if (local.bayes) {
                distribution += logDomain ? std::pow(options.logBase, value) : value;
                if ((t + 1) % childLabels == 0) {
                    if (!(std::fabs(distribution - 1.0) <= kBayesTolerance)) {
                        in.fail("a conditional distribution of factor " + std::to_string(f) +
                                " (values " + std::to_string(t + 2 - childLabels) + " to " +
                                std::to_string(t + 1) + ") sums to " +
                                std::to_string(distribution) + ", expected 1 within " +
                                std::to_string(kBayesTolerance));
                    }
                    distribution = 0.0;
                }
            }
            double energy;
            bool zero = false;
            if (logDomain) {
                energy = scale * value;
            } else {
                if (value < 0.0) {
                    in.fail("negative potential in factor " + std::to_string(f) +
                            ", expected a value >= 0");
                }
                zero = value == 0.0;
                energy = zero ? 0.0 : -std::log(value);
            }
            if (!std::isfinite(energy)) {
                in.fail("the energy of a value of factor " + std::to_string(f) +
                        " is out of range");
            }
            if (zero) {
                zeroOffsets.push_back(offset);
            } else {
                lo = std::min(lo, energy);
                hi = std::max(hi, energy);
                table(offset) = energy;
            }
            // Next labelling of the file's scope, last variable fastest.
            for (std::size_t i = k; i-- > 0;) {
                if (++fileLabels[i] < cards[scope[i]]) {
                    offset += strides[i];
                    break;
                }
                offset -= (fileLabels[i] - 1) * strides[i];
                fileLabels[i] = 0;
            }
        }
        if (lo <= hi) {
            rangeSum += hi - lo;
            largestMin = std::max(largestMin, std::fabs(lo));
        }
        const Model::FunctionIdentifier id = gm.addFunction(std::move(table));
        for (const std::size_t z : zeroOffsets) {
            zeros.emplace_back(id.functionIndex, z);
        }
        gm.addFactor(id, sortedVars.begin(), sortedVars.end());
    }
    in.expectEnd();

    local.hardCost = options.zeroCost ? *options.zeroCost : 1.0 + rangeSum + largestMin;
    local.hard = !options.zeroCost;
    local.zeroPotentials = zeros.size();
    // The hard cost's margin of 1 must survive the rounding of an energy's sum: at most
    // (factors + 1) units of rounding of the sum of the absolute values it adds.
    // A given zero cost is refused when the other energies would be lost in its rounding.
    const double magnitude = static_cast<double>(F) * largestMin + rangeSum +
        (zeros.empty() ? 0.0 : std::fabs(local.hardCost));
    if (!zeros.empty() &&
        !(static_cast<double>(F + 1) * std::numeric_limits<double>::epsilon() * magnitude < 0.25)) {
        throw ParseError(
            in.file(), 0,
            local.hard ? "the energies span too wide a range for a hard cost whose "
                         "margin survives their summation; give the energy of a zero potential"
                       : "the zero cost is so large that the other energies are "
                         "lost in the rounding of their sums");
    }
    for (const auto& z : zeros) {
        gm.functions<0>()[z.first](z.second) = local.hardCost;
    }
    if (info != nullptr) {
        local.zeros = std::move(zeros);
        *info = local;
    }
    return gm;
}

// Writes through write to path by the rules of kovarn/io/output.hpp: a link's target, a regular
// or new file replaced whole by a temporary file of its folder, a device or FIFO in place.
inline void writeFile(const std::string& path, const std::function<void(std::ostream&)>& write) {
    std::ostringstream out;
    write(out);
    io::writeOutput(path, out.str());
}

inline void writeNumber(std::ostream& out, double value) {
    char buffer[40];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    out.write(buffer, result.ptr - buffer);
}

inline std::vector<std::size_t> labelsOfTokens(const std::vector<std::uint64_t>& tokens,
                                               std::size_t first) {
    return std::vector<std::size_t>(tokens.begin() + static_cast<std::ptrdiff_t>(first),
                                    tokens.end());
}

} // namespace detail_uai

// The default hard cost of gm: 1 + the sum over factors of (largest - smallest cost) + the
// largest |smallest cost| of any factor. A labelling that pays it once costs more than every
// labelling that pays it nowhere.
template<class GM>
double hardCost(const GM& gm) {
    double rangeSum = 0.0;
    double largestMin = 0.0;
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const auto& table = gm.template functions<0>()[gm[f].functionIndex()];
        double lo = table(0);
        double hi = table(0);
        for (std::size_t i = 1; i < table.size(); ++i) {
            lo = std::min<double>(lo, table(i));
            hi = std::max<double>(hi, table(i));
        }
        rangeSum += hi - lo;
        largestMin = std::max(largestMin, std::fabs(lo));
    }
    return 1.0 + rangeSum + largestMin;
}

namespace detail_uai {

inline bool logDomain(const ReadOptions& options, const std::string& name) {
    return options.domain == Domain::LOG ||
        (options.domain == Domain::FROM_EXTENSION && endsWithLG(name));
}

} // namespace detail_uai

// Reads a model from the whole text of a file, which it takes over rather than copies; name is
// used in messages and, with Domain::FROM_EXTENSION, to choose the domain. Throws ParseError on
// malformed input.
inline Model readModelText(std::string text, const std::string& name,
                           const ReadOptions& options = {}, ReadInfo* info = nullptr) {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        detail_uai::failBinary(name);
    }
    detail_uai::Tokens tokens(std::move(text), name);
    return detail_uai::parseModel(tokens, detail_uai::logDomain(options, name), options, info);
}

// Reads a model parsed as its text is read, piece by piece, so that no more than a piece of the
// text is held besides the model. size bounds the bytes read gives in all (counts read from the
// text are checked against it before anything is allocated); name as above.
inline Model readModelFrom(const PieceReader& read, std::uint64_t size, const std::string& name,
                           const ReadOptions& options = {}, ReadInfo* info = nullptr) {
    detail_uai::Tokens tokens(read, size, name);
    return detail_uai::parseModel(tokens, detail_uai::logDomain(options, name), options, info);
}

// Reads a model from in, named as above.
inline Model readModel(std::istream& in, const std::string& name, const ReadOptions& options = {},
                       ReadInfo* info = nullptr) {
    detail_uai::ModelPromise promise;
    return readModelText(detail_uai::readAll(in, name, promise), name, options, info);
}

// Reads the model file path ("-": standard input). Throws ParseError if it cannot be opened
// or is malformed.
inline Model readModel(const std::string& path, const ReadOptions& options = {},
                       ReadInfo* info = nullptr) {
    if (path == "-") {
        detail_uai::ModelPromise promise;
        return readModelText(detail_uai::readAll(std::cin, "<stdin>", promise), "<stdin>", options,
                             info);
    }
    std::ifstream in;
    const std::uintmax_t size = detail_uai::openFile(path, in);
    if (size == 0) {
        detail_uai::ModelPromise promise;
        return readModelText(detail_uai::readAll(in, path, promise), path, options, info);
    }
    // A regular file is parsed as it is read.
    return readModelFrom(detail_uai::streamPieces(in, path), size, path, options, info);
}

// Writes gm as a MARKOV file: potentials exp(-energy) with 17 significant digits, or in the
// LOG domain the natural logarithms -energy. Scopes are the factors' sorted variables, tables
// listed with the last variable fastest. Throws RuntimeError naming the factor if a POTENTIAL
// file would hold an energy outside [-700, 700] (its potential would overflow or underflow),
// before writing anything.
template<class GM>
void writeModel(std::ostream& out, const GM& gm, Domain domain) {
    if (domain == Domain::FROM_EXTENSION) {
        throw RuntimeError("uai::writeModel: a stream needs Domain::POTENTIAL or Domain::LOG");
    }
    const std::size_t F = gm.numberOfFactors();
    if (domain == Domain::POTENTIAL) {
        for (std::size_t f = 0; f < F; ++f) {
            const auto& table = gm.template functions<0>()[gm[f].functionIndex()];
            for (std::size_t i = 0; i < table.size(); ++i) {
                if (!(std::fabs(table(i)) <= 700.0)) {
                    throw RuntimeError("uai::writeModel: factor " + std::to_string(f) +
                                       " has the energy " + std::to_string(table(i)) +
                                       ", outside [-700, 700]; write the log domain (.LG)");
                }
            }
        }
    }
    out << "MARKOV\n" << gm.numberOfVariables() << '\n';
    for (std::size_t v = 0; v < gm.numberOfVariables(); ++v) {
        out << (v == 0 ? "" : " ") << gm.numberOfLabels(v);
    }
    out << '\n' << F << '\n';
    for (std::size_t f = 0; f < F; ++f) {
        out << gm[f].numberOfVariables();
        for (std::size_t i = 0; i < gm[f].numberOfVariables(); ++i) {
            out << ' ' << gm[f].variableIndex(i);
        }
        out << '\n';
    }
    std::vector<std::size_t> labels, strides;
    for (std::size_t f = 0; f < F; ++f) {
        const auto& table = gm.template functions<0>()[gm[f].functionIndex()];
        const std::size_t k = gm[f].numberOfVariables();
        strides.assign(k, 0);
        std::size_t step = 1;
        for (std::size_t i = 0; i < k; ++i) {
            strides[i] = step;
            step *= gm[f].numberOfLabels(i);
        }
        out << '\n' << table.size() << '\n';
        labels.assign(k, 0);
        std::size_t offset = 0;
        for (std::size_t t = 0; t < table.size(); ++t) {
            const double energy = table(offset);
            out << (t == 0 ? "" : " ");
            detail_uai::writeNumber(out, domain == Domain::LOG ? -energy : std::exp(-energy));
            for (std::size_t i = k; i-- > 0;) {
                if (++labels[i] < gm[f].numberOfLabels(i)) {
                    offset += strides[i];
                    break;
                }
                offset -= (labels[i] - 1) * strides[i];
                labels[i] = 0;
            }
        }
        out << '\n';
    }
}

// Writes gm to path by the rules of kovarn/io/output.hpp; FROM_EXTENSION writes the log domain
// exactly when path ends in ".LG". Throws RuntimeError as above, io::OutputError naming path
// when it cannot be written.
template<class GM>
void writeModel(const std::string& path, const GM& gm, Domain domain = Domain::FROM_EXTENSION) {
    if (domain == Domain::FROM_EXTENSION) {
        domain = detail_uai::endsWithLG(path) ? Domain::LOG : Domain::POTENTIAL;
    }
    detail_uai::writeFile(path, [&](std::ostream& out) { writeModel(out, gm, domain); });
}

namespace detail_uai {

inline Evidence parseEvidence(Tokens& tokens) {
    const std::string& name = tokens.file();
    std::vector<std::uint64_t> values;
    std::vector<std::size_t> lines;
    for (;;) {
        const std::string_view token = tokens.next();
        if (token.empty()) {
            break;
        }
        std::uint64_t value = 0;
        const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (result.ec != std::errc() || result.ptr != token.data() + token.size()) {
            tokens.failAt(token, "a non-negative integer");
        }
        values.push_back(value);
        lines.push_back(tokens.tokenLine());
    }
    if (values.empty()) {
        tokens.failAt(std::string_view(), "the number of observed variables");
    }
    Evidence evidence;
    evidence.file = name;
    auto sample = [&](std::size_t at) {
        const std::uint64_t count = values[at];
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t p = at + 1 + 2 * i;
            evidence.observations.push_back({values[p], values[p + 1], lines[p]});
        }
    };
    const std::uint64_t first = values[0];
    if (first <= (values.size() - 1) / 2 && values.size() == 1 + 2 * first) {
        sample(0);
        return evidence;
    }
    // Multi-sample form: every sample must be complete and nothing may follow the last.
    std::size_t at = 1;
    for (std::uint64_t s = 0; s < first; ++s) {
        if (at >= values.size()) {
            throw ParseError(name, lines.back(),
                             "sample " + std::to_string(s + 1) + " of " + std::to_string(first) +
                                 " is missing");
        }
        const std::uint64_t count = values[at];
        if (count > (values.size() - at - 1) / 2) {
            throw ParseError(name, lines[at],
                             "sample " + std::to_string(s + 1) + " lists " + std::to_string(count) +
                                 " observations, the file holds fewer");
        }
        if (s == 0) {
            sample(at);
        }
        at += 1 + 2 * count;
    }
    if (at != values.size() || first == 0) {
        throw ParseError(name, lines[std::min(at, values.size() - 1)],
                         "neither one sample 'n v1 x1 ... vn xn' nor a sample count followed by "
                         "that many samples");
    }
    return evidence;
}

} // namespace detail_uai

// Reads evidence: "n v1 x1 ... vn xn", or a sample count followed by samples of that form (the
// first sample is used). A file of exactly 1 + 2n tokens for its first token n is the first
// form. Variables and labels are checked against a model by applyEvidence. A NUL byte ends
// the reading at once, and so does the size limit of what the counts call for.
inline Evidence readEvidence(std::istream& in, const std::string& name) {
    detail_uai::EvidencePromise promise;
    detail_uai::Tokens tokens(detail_uai::readAll(in, name, promise), name);
    return detail_uai::parseEvidence(tokens);
}

inline Evidence readEvidence(const std::string& path) {
    detail_uai::EvidencePromise promise;
    detail_uai::Tokens tokens(detail_uai::readFile(path, promise), detail_uai::displayName(path));
    return detail_uai::parseEvidence(tokens);
}

// Conditions gm on the evidence: observed variables are fixed at their labels and removed, the
// factors reduced to the remaining variables, and with a finite hardCost (values at or above it
// are zero potentials, ReadInfo::hard) the labels that zero potentials forbid are removed too;
// see kovarn/graphicalmodel/conditioning.hpp. Throws ParseError naming the evidence file and
// line if a variable or label is out of range or a variable is observed with two labels.
template<class GM>
Conditioned<GM> applyEvidence(const GM& gm, const Evidence& evidence,
                              double hardCost = std::numeric_limits<double>::infinity()) {
    std::vector<std::pair<std::size_t, std::size_t>> observations;
    std::vector<std::size_t> observed(gm.numberOfVariables(), Conditioned<GM>::npos);
    for (const Evidence::Observation& o : evidence.observations) {
        if (o.variable >= gm.numberOfVariables()) {
            throw ParseError(evidence.file, o.line,
                             "observed variable " + std::to_string(o.variable) +
                                 " is out of range, the model has " +
                                 std::to_string(gm.numberOfVariables()));
        }
        if (o.label >= gm.numberOfLabels(o.variable)) {
            throw ParseError(evidence.file, o.line,
                             "label " + std::to_string(o.label) + " of variable " +
                                 std::to_string(o.variable) + " is out of range, it has " +
                                 std::to_string(gm.numberOfLabels(o.variable)) + " labels");
        }
        std::size_t& label = observed[o.variable];
        if (label != Conditioned<GM>::npos && label != o.label) {
            throw ParseError(evidence.file, o.line,
                             "variable " + std::to_string(o.variable) + " is observed as " +
                                 std::to_string(label) + " and as " + std::to_string(o.label));
        }
        label = o.label;
        observations.emplace_back(o.variable, o.label);
    }
    return condition(gm, observations, hardCost);
}

// True when x takes a zero potential of the model read with info.
template<class GM>
bool takesZeroPotential(const GM& gm, const ReadInfo& info, const std::vector<std::size_t>& x) {
    if (info.zeros.empty()) {
        return false;
    }
    std::vector<std::vector<std::size_t>> byFunction(gm.template functions<0>().size());
    for (const auto& [function, offset] : info.zeros) {
        byFunction[function].push_back(offset);
    }
    for (std::vector<std::size_t>& offsets : byFunction) {
        std::sort(offsets.begin(), offsets.end());
    }
    for (std::size_t f = 0; f < gm.numberOfFactors(); ++f) {
        const std::vector<std::size_t>& offsets = byFunction[gm[f].functionIndex()];
        if (offsets.empty()) {
            continue;
        }
        std::size_t offset = 0;
        std::size_t stride = 1;
        for (std::size_t i = 0; i < gm[f].numberOfVariables(); ++i) {
            offset += x[gm[f].variableIndex(i)] * stride;
            stride *= gm[f].numberOfLabels(i);
        }
        if (std::binary_search(offsets.begin(), offsets.end(), offset)) {
            return true;
        }
    }
    return false;
}

// Writes an MPE result: "MPE", then "n x1 ... xn".
inline void writeResult(std::ostream& out, const std::vector<std::size_t>& labels) {
    out << "MPE\n" << labels.size();
    for (const std::size_t x : labels) {
        out << ' ' << x;
    }
    out << '\n';
}

// Writes the result to path by the rules of kovarn/io/output.hpp; throws io::OutputError naming
// path when it cannot be written.
inline void writeResult(const std::string& path, const std::vector<std::size_t>& labels) {
    detail_uai::writeFile(path, [&](std::ostream& out) { writeResult(out, labels); });
}

namespace detail_uai {

inline std::vector<std::size_t> parseResult(Tokens& tokens) {
    const std::string& name = tokens.file();
    const std::string_view kind = tokens.next();
    if (kind != "MPE" && kind != "MAP") {
        tokens.failAt(kind, "MPE or MAP");
    }
    std::vector<std::uint64_t> block, last;
    std::size_t blockLine = tokens.tokenLine();
    std::size_t lastLine = blockLine;
    auto close = [&]() {
        if (!block.empty()) {
            last.swap(block);
            lastLine = blockLine;
            block.clear();
        }
    };
    for (;;) {
        const std::string_view token = tokens.next();
        if (token.empty()) {
            break;
        }
        if (token == "-BEGIN-") {
            close();
            blockLine = tokens.tokenLine();
            continue;
        }
        std::uint64_t value = 0;
        const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (result.ec != std::errc() || result.ptr != token.data() + token.size()) {
            tokens.failAt(token, "a non-negative integer");
        }
        if (block.empty()) {
            blockLine = tokens.tokenLine();
        }
        block.push_back(value);
    }
    close();
    if (last.empty()) {
        tokens.failAt(std::string_view(), "a solution 'n x1 ... xn'");
    }
    if (last.size() - 1 == last[0]) {
        return detail_uai::labelsOfTokens(last, 1);
    }
    if (last.size() >= 2 && last.size() - 2 == last[1]) {
        return detail_uai::labelsOfTokens(last, 2);
    }
    throw ParseError(name, lastLine,
                     "the solution has " + std::to_string(last.size()) +
                         " numbers, expected 'n x1 ... xn' with n labels");
}

} // namespace detail_uai

// Reads an MPE result: "MPE" or "MAP", then "n x1 ... xn", possibly preceded by an evidence
// count line; several solutions separated by "-BEGIN-" give the last one.
inline std::vector<std::size_t> readResult(std::istream& in, const std::string& name) {
    detail_uai::ResultPromise promise;
    detail_uai::Tokens tokens(detail_uai::readAll(in, name, promise), name);
    return detail_uai::parseResult(tokens);
}

inline std::vector<std::size_t> readResult(const std::string& path) {
    detail_uai::ResultPromise promise;
    detail_uai::Tokens tokens(detail_uai::readFile(path, promise), detail_uai::displayName(path));
    return detail_uai::parseResult(tokens);
}

} // namespace uai
} // namespace kovarn
