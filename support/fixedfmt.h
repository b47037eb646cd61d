// ZUB_FormatFixed: a double as printf's "%f" writes it (fixed notation, six
// decimals, the exact binary value rounded half to even; "inf", "nan" and a
// minus sign for negative values, negative zero and a negative NaN), without
// going through the C library's formatter, which is slow and may follow the
// locale's decimal point.
#ifndef ZUB_FIXEDFMT_H
#define ZUB_FIXEDFMT_H

enum {
  // The longest text: "-", 309 integer digits, ".", 6 decimals.
  ZUB_FIXED_MAX = 317
};

// Writes value to out, which must hold ZUB_FIXED_MAX bytes, without a NUL.
// Returns the number of bytes written.
int ZUB_FormatFixed(char *out, double value);

#endif
