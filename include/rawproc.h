// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * rawproc: demosaicing and binning of raw sensor frames.
 *
 * Pure computations on caller-supplied memory: no threads, no locks, no state
 * kept between calls. Both functions may run on several threads at once on
 * different buffers. Buffers are trusted: the caller guarantees their sizes.
 *
 * Buffer layout: rows are stored top row first with no gap between them; row r
 * of an image of width w starts at element r * w (RGB output: byte r * w * 3 or
 * 16-bit element r * w * 3). Multi-byte samples are in native byte order.
 *
 *   8-bit raw         1 byte per pixel (Bayer or grey sample)
 *   16-bit raw        2 bytes per pixel, unsigned, the significant bits
 *                     (9 to 16) in the low bits
 *   packed YUV 4:2:2  4 bytes per 2 pixels: b0 b1 b2 b3, where b1 and b3 are
 *                     the luma of the two pixels, b0 feeds the red and b2 the
 *                     blue colour difference
 *   RGB24             3 bytes per pixel: red, green, blue
 *   RGB48             3 unsigned 16-bit values per pixel: red, green, blue
 */
#ifndef RAWPROC_H
#define RAWPROC_H

#include <stdint.h>

#if defined(_WIN32)
#define RAWPROC_API
#else
#define RAWPROC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Input kinds of RAWPROC_DeBayer, four-character codes compared as 32-bit values
 * (the characters in memory order on a little-endian machine). */
#define RAWPROC_FOURCC_YUY2 0x32595559u /* packed YUV 4:2:2 */
#define RAWPROC_FOURCC_YUYV 0x56595559u /* packed YUV 4:2:2 */
#define RAWPROC_FOURCC_MONO 0x4f4e4f4du /* grey */
#define RAWPROC_FOURCC_YYYY 0x59595959u /* grey */
#define RAWPROC_FOURCC_RGGB 0x42474752u /* Bayer, top-left 2x2: R G / G B */
#define RAWPROC_FOURCC_BGGR 0x52474742u /* Bayer, top-left 2x2: B G / G R */
#define RAWPROC_FOURCC_GRBG 0x47425247u /* Bayer, top-left 2x2: G B / R G (sic: first row G B) */
/* Any other value is a Bayer mosaic whose top-left 2x2 block is G R / B G;
 * among them the code whose characters read G B R G. */
#define RAWPROC_FOURCC_GBRG 0x47524247u

/* Output sizes of RAWPROC_DeBayer (out_bits). */
#define RAWPROC_OUT_RGB24 24
#define RAWPROC_OUT_RGB48 48

/*
 * Demosaics a Bayer frame, or expands a grey or packed YUV 4:2:2 frame, into RGB.
 *
 *   src        input frame, layout chosen by fourcc and bit_depth (read only)
 *   dst        output: width * height * 3 bytes (RGB24) or * 6 bytes (RGB48)
 *   width,
 *   height     image size in pixels; values <= 0 produce no output
 *   fourcc     input kind (RAWPROC_FOURCC_*)
 *   bit_depth  significant bits per raw sample
 *   out_bits   RAWPROC_OUT_RGB24 or RAWPROC_OUT_RGB48
 *   options    must be 0
 *
 * Accepted combinations:
 *   YUY2, YUYV     8-bit packed YUV 4:2:2 to RGB24; bit_depth and out_bits are
 *                  not looked at; (width * height) / 2 groups are converted
 *   MONO, YYYY     bit_depth <= 8: 8-bit raw to RGB24;
 *                  bit_depth 9 to 16: 16-bit raw to RGB24 (top 8 significant
 *                  bits) or RGB48 (the sample itself)
 *   Bayer          bit_depth 8: 8-bit raw to RGB24;
 *                  bit_depth 9 to 16: 16-bit raw to RGB48, or to RGB24 with
 *                  each channel shifted right by bit_depth - 8
 *   A Bayer frame narrower or lower than 4 pixels produces no output.
 *
 * Result: 1 when options is not 0, when the temporary image that 9-to-16-bit
 * Bayer to RGB24 needs (width * height * 6 bytes) cannot be allocated, or when
 * the output would not fit in the address space; dst is then untouched.
 * Otherwise 0, also for a combination that is not accepted (dst untouched).
 * Only 9-to-16-bit Bayer to RGB24 allocates, and any 16-bit input or RGB48
 * output at an odd address, which is converted through 2-byte aligned copies
 * (result 1 when they cannot be allocated).
 */
RAWPROC_API int32_t RAWPROC_DeBayer(const void* src, void* dst, int32_t width, int32_t height,
                                    uint32_t fourcc, uint8_t bit_depth, uint8_t out_bits,
                                    uint8_t options);

/* Pixel format codes of RAWPROC_Binning and their significant bits. Codes
 * 5, 6, 7, 9, 10 and 11 are not accepted (no effect, result 0). */
#define RAWPROC_FORMAT_RAW8 0     /* 8-bit raw */
#define RAWPROC_FORMAT_RAW10 1    /* 16-bit raw, 10 bits */
#define RAWPROC_FORMAT_RAW12 2    /* 16-bit raw, 12 bits */
#define RAWPROC_FORMAT_RAW14 3    /* 16-bit raw, 14 bits */
#define RAWPROC_FORMAT_RAW16 4    /* 16-bit raw, 16 bits */
#define RAWPROC_FORMAT_RGB24 8    /* RGB24, each channel binned on its own */
#define RAWPROC_FORMAT_RAW12_B 12 /* 16-bit raw, 12 bits */
#define RAWPROC_FORMAT_RAW11 13   /* 16-bit raw, 11 bits */
#define RAWPROC_FORMAT_RAW16_B 14 /* 14 to 18: 16-bit raw, 16 bits */
#define RAWPROC_FORMAT_LAST 18

/* Combining modes of RAWPROC_Binning. */
#define RAWPROC_MODE_SATURATE 0x00 /* sum, limited to 2^bits - 1 */
#define RAWPROC_MODE_SUM 0x40      /* sum modulo 2^8 (8-bit elements) or 2^16 (16-bit elements) */
#define RAWPROC_MODE_MEAN 0x01     /* any other value: sum / (bin * bin), truncated */

/*
 * Shrinks a frame in place by the factor bin in both directions.
 *
 *   data    frame, read and overwritten; layout chosen by format
 *   width,
 *   height  image size in pixels
 *   bin     2 to 8
 *   format  RAWPROC_FORMAT_*
 *   bayer   0: combine bin x bin neighbouring pixels; non-zero: combine
 *           same-colour samples of a Bayer mosaic so the output is a mosaic
 *           with the same layout (ignored for RGB24)
 *   mode    RAWPROC_MODE_SATURATE, RAWPROC_MODE_SUM, or anything else: mean
 *
 * The output is W x H pixels with W = width / bin and H = height / bin, each
 * rounded down to an even number, written packed from the start of data in the
 * input's sample layout. Bytes after it keep their content. One pass, no
 * allocation, except for a 16-bit frame at an odd address, which is binned in
 * a 2-byte aligned copy (result 1 when it cannot be allocated).
 *
 * Result: 1 when format > 18 or bin > 8, or when the frame would not fit in the
 * address space (nothing changed); otherwise 0, also when nothing was done
 * (bin 0 or 1, a format code that is not accepted, or W or H is 0).
 */
RAWPROC_API int32_t RAWPROC_Binning(void* data, uint32_t width, uint32_t height, uint32_t bin,
                                    uint8_t format, uint8_t bayer, uint8_t mode);

#ifdef __cplusplus
}
#endif

#endif /* RAWPROC_H */
