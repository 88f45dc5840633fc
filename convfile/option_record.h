/* The option record, the whole content of PAGEWIRE.OPT, and the settings
 * the new version of the add-on added to it (convfile/options.cpp converts
 * the file; the tools ask here whether a file is converted):
 *
 *   offset  size  after conversion
 *        0   119  kept
 *      119     1  'N' (0x4E)
 *      120     1  0x00
 *      121    12  kept
 *      133     2  30, 16-bit little-endian (1E 00)
 *      135    10  0x00 each
 *      145     5  ' ' (0x20) each */
#ifndef CONVFILE_OPTION_RECORD_H
#define CONVFILE_OPTION_RECORD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPTION_RECORD_SIZE 150

/* Stores the new settings into a record, keeping every other byte. */
void cv_option_new_settings(uint8_t record[OPTION_RECORD_SIZE]);

/* 1 when `size` bytes are an option record in the new layout: exactly one
 * record, which the conversion leaves as it is; else 0. */
int cv_option_converted(const uint8_t *bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif
