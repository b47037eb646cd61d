// Track attribute values as text. The host reads and writes any attribute by
// name through untyped pointers; the first letter of the name gives the type:
// B bool byte, C signed byte, D double, F float, I 32-bit int, G the host's
// GUID ("GUID", "G_GUID" only, read only), P text ("P_NAME" only).
#ifndef WENDAL_TRACKATTR_H
#define WENDAL_TRACKATTR_H

// Reads a number as atoi does (leading white space, an optional sign, the
// digits, anything after them ignored), but without its wrap past the int
// range: a longer number comes out just beyond the range instead.
long long wendal_read_number(const char *text);
// The number in text as atoi reads it, when it lies within the int range;
// false (nothing is to be set) otherwise.
bool wendal_read_int(const char *text, int *out);
// The number in text as atof reads it, when it is finite; false for nan,
// the infinities and numbers beyond the range of a double.
bool wendal_read_double(const char *text, double *out);

// Converts value_text to the stored form of attribute name. Returns buffer
// (at least 8 bytes, aligned for a double) holding the value for B, C, D, F
// and I; value_text itself for "P_NAME"; null when the attribute cannot be
// written, or when the value is no number the host should see: an integer
// outside the int range (B, C, I; C keeps the low 8 bits of one within it),
// or a value that is not finite once stored (D, and F after narrowing).
void *stringToTypedRes(const char *name, char *value_text, void *buffer);

// Writes the text of a value read from the host (possibly null) into buffer,
// always NUL-terminated, empty when there is nothing to show. buffer_size must
// be at least 1, and at least 64 for the GUID names.
void typedResToString(const void *value, const char *name, char *buffer, int buffer_size);

#endif
