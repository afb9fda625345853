// Text for the console and the trace. What comes from outside (a server's reply, a module's
// name, a chip's answer) may hold control characters; printed as they are, escape sequences
// would retitle or clear the terminal, or draw over the lines before. They are replaced, one
// "?" for each, before anything is printed.
#pragma once
#include <cstdarg>
#include <cstddef>

// Copies length bytes of text into out (at most size - 1 characters and a terminating
// zero), each control character (below 0x20, DEL, and the C1 controls U+0080 to U+009F)
// and each byte that is not part of a valid UTF-8 sequence replaced by "?". Printable
// UTF-8 is kept whole. Returns the number of characters written.
size_t MakePrintable(const char* text, size_t length, char* out, size_t size);

// vsnprintf into out (at most size - 1 characters and a terminating zero) with every
// string (%s) and character (%c) argument made printable first; the format's own
// characters, line ends and tabs included, are written as they are. Returns the number
// of characters written.
size_t FormatPrintable(char* out, size_t size, const char* format, va_list args);
