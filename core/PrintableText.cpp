/*
 * Turns text from outside into terminal-safe text. MakePrintable walks the bytes, keeping
 * printable ASCII and whole valid UTF-8 sequences (checked by sSequenceLength) and replacing
 * control bytes, C1 controls and malformed bytes with '?'. FormatPrintable walks a printf format
 * itself: it parses each conversion, pulls the matching argument with va_arg, cleans %s and %c
 * arguments, and hands one conversion at a time to snprintf through sEmit. Both write through
 * Output, which truncates silently and keeps the buffer zero-terminated.
 */
#include "PrintableText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kReplacement = '?';

// Length of the valid UTF-8 sequence at text (at most `left` bytes), or 0 when there is none.
size_t sSequenceLength(const unsigned char* text, size_t left) {
    const unsigned char c = text[0];
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        // C0, C1 and F5 to FF never start a valid sequence (C0 and C1 give only overlong forms),
        // and a continuation byte 80 to BF starts none either.
        return 0;
    }
    // A sequence cut short by the end of the input is rejected before text[1] is read. Only the
    // second byte has a range that depends on the lead byte: for example, E0 80 80 fails because
    // 80 is below A0.
    if (left < length || text[1] < low || text[1] > high) return 0;
    // Third and fourth bytes must be plain continuation bytes, 80 to BF.
    for (size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return length;
}

// Appends to a fixed buffer, keeping room for the terminating zero.
struct Output {
    char* out;
    size_t size;
    size_t used = 0;

    void Append(const char* text, size_t length) {
        // With size 0 nothing can be written, not even the terminator.
        if (size == 0) return;
        // This never underflows: used starts at 0 and the clamp below keeps it at most size - 1.
        const size_t room = size - 1 - used;
        if (length > room) length = room;
        std::memcpy(out + used, text, length);
        used += length;
        // The terminator is rewritten after every append, so the buffer is a C string at each
        // step. For example, size 4 holding "ab" takes only "x" of "xyz" and ends "abx" plus the
        // zero.
        out[used] = '\0';
    }
};

// The length modifier parsed from a conversion; it chooses which type va_arg reads, and that type
// must match what the caller passed.
enum class Length { None, Char, Short, Long, LongLong, Size, Max, Difference, LongDouble };

// One conversion, formatted on its own with the widths and precision that '*' took from
// the arguments.
template <typename T>
int sEmit(char* buffer, size_t size, const char* spec, const int* stars, int starCount, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // starCount counts the '*' values already read from the arguments. They are passed before the
    // value, width then precision, as snprintf expects, and the spec is the copied conversion
    // itself, so snprintf parses it the same way again.
    switch (starCount) {
        case 0:
            return std::snprintf(buffer, size, spec, value);
        case 1:
            return std::snprintf(buffer, size, spec, stars[0], value);
        default:
            return std::snprintf(buffer, size, spec, stars[0], stars[1], value);
    }
#pragma GCC diagnostic pop
}

}  // namespace

size_t MakePrintable(const char* text, size_t length, char* out, size_t size) {
    Output output{out, size};
    // Zeroed first, so an empty input still leaves an empty string.
    if (size > 0) out[0] = '\0';
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    // The loop stops once only the terminator's slot is left, so it never runs when size is 0 or
    // 1.
    while (i < length && output.used + 1 < size) {
        const unsigned char c = bytes[i];
        if (c < 0x80) {
            // Bytes 00 to 1F, tab and newline included, and DEL become '?'.
            const char kept = c < 0x20 || c == 0x7F ? kReplacement : static_cast<char>(c);
            output.Append(&kept, 1);
            ++i;
            continue;
        }
        const size_t sequence = sSequenceLength(bytes + i, length - i);
        // Two-byte sequences from C2 80 to C2 9F are the C1 controls.
        if (sequence == 0 || (sequence == 2 && c == 0xC2 && bytes[i + 1] <= 0x9F)) {
            output.Append(&kReplacement, 1);
            // A bad byte costs one '?' and moves on one byte, so the next byte is tried as a new
            // start; a C1 control uses up both its bytes for a single '?'.
            i += sequence == 0 ? 1 : sequence;
            continue;
        }
        // Append would clamp a long sequence, so it is checked first. For example, with size 5 and
        // used 2, a 3-byte character gives 2 + 3 > 4, and copying stops; the count returned leaves
        // it out.
        if (output.used + sequence > size - 1) break;  // a character is never cut in two
        output.Append(text + i, sequence);
        i += sequence;
    }
    // The count does not include the terminator.
    return output.used;
}

size_t FormatPrintable(char* out, size_t size, const char* format, va_list args) {
    Output output{out, size};
    if (size > 0) out[0] = '\0';
    // Each conversion is formatted into piece, and a %s argument is cleaned into clean first; both
    // cut their text at 2047 characters.
    char piece[2048];
    char clean[2048];
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            // Literal runs up to the next '%' are copied unchanged.
            const char* next = std::strchr(p, '%');
            const size_t length = next ? static_cast<size_t>(next - p) : std::strlen(p);
            output.Append(p, length);
            p += length;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            output.Append("%", 1);
            ++p;
            continue;
        }
        int stars[2] = {0, 0};
        int starCount = 0;
        int precision = -1;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
        // Flags were skipped above, and they and any width digits stay in the spec copied below. A
        // '*' width is read from the arguments now, ahead of the value, in the same order printf
        // reads it.
        if (*p == '*') {
            stars[starCount++] = va_arg(args, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') ++p;
        }
        // Without a '.', precision stays -1, and a bare '.' means 0 as in printf. The value only
        // bounds how much of a %s argument is read.
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') {
                // A negative '*' precision fails the precision >= 0 test below, so a %s argument
                // is then read as if it had none.
                precision = va_arg(args, int);
                stars[starCount++] = precision;
                ++p;
            } else {
                for (; *p >= '0' && *p <= '9'; ++p) precision = precision * 10 + (*p - '0');
            }
        }
        // hh and h set a length but fall to the int read below, since char and short arguments
        // arrive promoted to int.
        Length length = Length::None;
        if (p[0] == 'h' && p[1] == 'h')
            length = Length::Char, p += 2;
        else if (*p == 'h')
            length = Length::Short, ++p;
        else if (p[0] == 'l' && p[1] == 'l')
            length = Length::LongLong, p += 2;
        else if (*p == 'l')
            length = Length::Long, ++p;
        else if (*p == 'z')
            length = Length::Size, ++p;
        else if (*p == 'j')
            length = Length::Max, ++p;
        else if (*p == 't')
            length = Length::Difference, ++p;
        else if (*p == 'L')
            length = Length::LongDouble, ++p;
        const char conversion = *p;
        // A format that ends in the middle of a conversion stops output there; the partial spec is
        // not written.
        if (conversion == '\0') break;
        ++p;
        char spec[64];
        // The spec runs from '%' through the conversion letter; for example, "%08lX" is 5
        // characters.
        const size_t specLength = static_cast<size_t>(p - start);
        if (specLength >= sizeof spec) break;  // no format of this program comes near
        std::memcpy(spec, start, specLength);
        spec[specLength] = '\0';

        int n = 0;
        switch (conversion) {
            case 'd':
            case 'i':
                switch (length) {
                    case Length::Long:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, long));
                        break;
                    case Length::LongLong:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, long long));
                        break;
                    case Length::Size:
                    case Length::Difference:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, ptrdiff_t));
                        break;
                    case Length::Max:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, intmax_t));
                        break;
                    default:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, int));
                        break;
                }
                break;
            case 'u':
            case 'x':
            case 'X':
            case 'o':
                switch (length) {
                    case Length::Long:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, unsigned long));
                        break;
                    case Length::LongLong:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, unsigned long long));
                        break;
                    case Length::Size:
                    case Length::Difference:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, size_t));
                        break;
                    case Length::Max:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, uintmax_t));
                        break;
                    default:
                        n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, unsigned));
                        break;
                }
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == Length::LongDouble) {
                    n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, long double));
                } else {
                    n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, double));
                }
                break;
            case 'c': {
                const int c = va_arg(args, int);
                // A %c outside 0x20 to 0x7E becomes '?'. A single byte of a multibyte character is
                // therefore replaced, while MakePrintable would keep a whole sequence.
                const int kept = c < 0x20 || c >= 0x7F ? kReplacement : c;
                n = sEmit(piece, sizeof piece, spec, stars, starCount, kept);
                break;
            }
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr) text = "(null)";
                // A precision bounds what is read: the text need not end with a zero then.
                const size_t available =
                    precision >= 0 ? strnlen(text, static_cast<size_t>(precision)) : strnlen(text, sizeof clean - 1);
                // Without a precision, strnlen stops at 2047, so the copy fits clean; for example,
                // precision 5 on "abcdefgh" passes 5 bytes. Cleaning never lengthens the text, and
                // the original spec then applies width and precision to the cleaned characters.
                MakePrintable(text, available, clean, sizeof clean);
                n = sEmit(piece, sizeof piece, spec, stars, starCount, static_cast<const char*>(clean));
                break;
            }
            case 'p':
                n = sEmit(piece, sizeof piece, spec, stars, starCount, va_arg(args, void*));
                break;
            // The pointer is still taken from the list, so later conversions read their own
            // arguments.
            case 'n':
                (void)va_arg(args, void*);
                break;  // nothing is stored through a log line
            default:
                // An unknown conversion is written back as its spec text, and no argument is read
                // for it.
                output.Append(spec, specLength);
                break;
        }
        // snprintf returns the full length it wanted, so n above 2047 is clamped to what piece
        // holds; a negative n writes nothing.
        if (n > 0) output.Append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
    }
    // Returns the characters actually written, not the length the whole output would need as
    // vsnprintf does.
    return output.used;
}
