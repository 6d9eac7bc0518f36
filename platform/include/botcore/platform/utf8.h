// Telling UTF-8 from other bytes, for the places that write text others read: records and event
// logs (JSON, which must be UTF-8) and lines shown on a terminal.
#ifndef BOTCORE_PLATFORM_UTF8_H
#define BOTCORE_PLATFORM_UTF8_H

#include <cstddef>
#include <string>

namespace botcore {

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes, at least 1): 1 to 4, or
// 0 when there is none there (a stray byte, an overlong form, a surrogate, beyond U+10FFFF), by
// the table of RFC 3629 that JSON readers hold to. Allocates nothing, so a signal handler may
// call it.
inline size_t utf8_sequence(const unsigned char *p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n = 0;
    unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    }
    return n;
}

// The same for the sequence at text[at].
inline size_t utf8_sequence(const std::string &text, size_t at) {
    return utf8_sequence(reinterpret_cast<const unsigned char *>(text.data()) + at,
                         text.size() - at);
}

}  // namespace botcore

#endif  // BOTCORE_PLATFORM_UTF8_H
