/*
 * Implements the line-end, token and log-escaping helpers; EscapeForLog walks its input one UTF-8
 * sequence at a time, copying valid visible sequences and hex-escaping everything else byte by
 * byte.
 */
#include "net/text.h"

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

bool IsDelimiter(char c, const char* delimiters) {
    // The NUL check keeps strchr from matching the delimiter string's own terminator, which it
    // would otherwise report as found.
    return c != '\0' && std::strchr(delimiters, c) != nullptr;
}

}  // namespace

void StripLineEnd(char* text) {
    if (text == nullptr) return;
    std::size_t n = std::strlen(text);
    // Look at the last two characters as they were before any was cut.
    bool lastBreak = n >= 1 && IsLineBreak(text[n - 1]);
    bool secondBreak = n >= 2 && IsLineBreak(text[n - 2]);
    if (lastBreak) text[n - 1] = '\0';
    // For example "ab\r\n" (n=4) loses both breaks and becomes "ab", while "a\nb" (n=3) is cut at
    // index 1 and becomes "a".
    if (secondBreak) text[n - 2] = '\0';
}

int EndsWithLineBreak(const char* text) {
    if (text == nullptr || text[0] == '\0') return 0;
    return IsLineBreak(text[std::strlen(text) - 1]) ? 1 : 0;
}

int GetToken(const char* text, const char* delimiters, int index, char* out,
             std::size_t outSize) {
    if (outSize > 0) out[0] = '\0';
    if (text == nullptr || delimiters == nullptr || index < 0) return 1;
    int number = 0;
    const char* p = text;
    // Each pass skips one run of delimiters and then measures one word; with delimiters "," and
    // text ",,a,,b", "a" is word 0 and index 1 yields "b".
    while (true) {
        while (IsDelimiter(*p, delimiters)) ++p;
        if (*p == '\0') return 1;
        const char* begin = p;
        while (*p != '\0' && !IsDelimiter(*p, delimiters)) ++p;
        if (number == index) {
            std::size_t length = static_cast<std::size_t>(p - begin);
            // A word of exactly outSize bytes is refused, since its terminator needs one more
            // byte.
            if (length >= outSize) return 1;
            std::memcpy(out, begin, length);
            out[length] = '\0';
            return 0;
        }
        ++number;
    }
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4),
// or 0 when it starts with a byte that begins none: an overlong form, a
// surrogate and anything above U+10FFFF count as invalid.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    // The second byte's range is narrowed for the lead bytes whose overlong, surrogate or
    // beyond-U+10FFFF forms the second byte alone tells apart; for example E0 needs A0 to BF, so
    // E0 80 80 gives 0.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size check comes before any continuation byte is read, so a sequence cut short at the
    // end of the text counts as invalid.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

bool IsHiddenCharacter(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 1) return byte(0) < 0x20 || byte(0) == 0x7F;
    // C1: U+0080 to U+009F.
    if (sequence.size() == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
    // The line and paragraph separators, U+2028 and U+2029.
    return sequence.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80 &&
           (byte(2) == 0xA8 || byte(2) == 0xA9);
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = Utf8SequenceLength(text);
        const bool escaped = length == 0 || IsHiddenCharacter(text.substr(0, length));
        // An invalid lead byte is escaped on its own and the next byte starts afresh, so "\xC3A"
        // becomes the escape "\xc3" followed by a plain "A".
        if (length == 0) length = 1;
        for (std::size_t i = 0; i < length; ++i) {
            if (!escaped) {
                out.push_back(text[i]);
                continue;
            }
            const auto value = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out.push_back(kHex[value >> 4]);
            out.push_back(kHex[value & 0xF]);
        }
        text.remove_prefix(length);
    }
    return out;
}
