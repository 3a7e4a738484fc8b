// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * vlrtsp: a live video server for camera applications.
 *
 * The host pushes pictures; the library converts, crops and scales them,
 * encodes them to H.264 and serves the stream as an RTSP 1.0 server on TCP
 * port 554 of every local address, with RTP over UDP to each client that
 * plays it.
 *
 * Threads
 *   - VLRTSP_start blocks the calling thread while the service runs, until
 *     VLRTSP_shutdown is called from another thread. It returns 0 then.
 *   - VLRTSP_pushback and VLRTSP_reset are called from another thread than
 *     the one blocked in VLRTSP_start, one call at a time.
 *   - The event callback runs on the library's own stream thread; it should
 *     return quickly and must not call back into the library's blocking calls.
 *   - From the first VLRTSP_start on, SIGHUP, SIGINT and SIGTERM are blocked
 *     in the thread that called it and in every thread it creates afterwards,
 *     and a signal thread of the library takes them and ignores them. Threads
 *     of the host that existed before still receive them: block them there
 *     too if the process must not end on them.
 *
 * Port 554 is a privileged port: the process needs the right to bind it (run
 * as root or grant CAP_NET_BIND_SERVICE). Without it the service still runs
 * and VLRTSP_start still blocks until VLRTSP_shutdown, but no client can
 * connect.
 *
 * Viewers with a password (off unless configured)
 *   VLRTSP_CREDENTIALS_FILE, when set in the environment at VLRTSP_start,
 *   names a credentials file, and clients must then log in with RTSP Digest
 *   authentication (RFC 2617, MD5), as ffmpeg, ffplay and VLC do with
 *   rtsp://user:password@host/ and GStreamer's rtspsrc with user-id and
 *   user-pw. Every request but OPTIONS needs valid credentials (clients send
 *   them on each); without them the answer is 401 Unauthorized with a
 *   challenge, and the connection stays open for the answer to it. Without
 *   the variable everyone is admitted, as before.
 *   The file has one line user:realm:HA1 per user, HA1 being the MD5 of
 *   "user:realm:password" as 32 hexadecimal digits: the format of Apache's
 *   htdigest (the README shows both ways to make it). The realm of its first
 *   valid line is the server's; lines of another realm are skipped (with one
 *   warning on stderr). The library never sees a password. The file is read
 *   once, at VLRTSP_start.
 *   The file must be neither readable nor writable by group or others (chmod
 *   600): it holds what opens the camera. A file that cannot be read, holds
 *   no valid line or is open to others, or a variable set to an empty value,
 *   is reported once on stderr (a line "null: error: " naming the file and
 *   the problem) and then every request, OPTIONS too, gets 401: the camera
 *   stays closed, never open.
 *   Failed logins from one IPv4 address: after 5 within a minute, each further
 *   answer to that address waits a second (one a second for the whole
 *   address, however many connections it opens), and from the 10th on the
 *   connection is closed after its answer. Other addresses are not slowed.
 *   Nonces expire after 60 seconds; clients renew them without asking the
 *   user (the answer carries stale=TRUE). VLRTSP_NONCE_SECONDS (a whole
 *   number from 1 to 3600) sets another lifetime; it is meant for tests.
 *   The pictures themselves (RTP) are not encrypted.
 *
 * Keyframe interval (every picture a keyframe unless configured)
 *   VLRTSP_KEYFRAME_INTERVAL, when set in the environment at VLRTSP_start,
 *   is the number of pictures from one IDR picture to the next, a whole
 *   number from 1 to 1000: 1, the default, makes every picture an IDR
 *   picture, as without the variable; 30 or 60 send P pictures of the same
 *   profile between them, for a fraction of the bandwidth and storage, with
 *   no added delay. Then a viewer that starts playing gets an IDR picture
 *   (with the parameter sets in front) as the next picture (one such IDR per
 *   200 ms for the whole stream, however many start together), a receiver
 *   report that tells of lost packets brings an IDR picture as the next
 *   picture (at most one a second for the whole stream), an RTCP request
 *   for one (PLI or FIR, announced in the SDP) brings one at the pace of
 *   starting viewers, and the 50 ms
 *   repeat of the last picture is a small P picture. Any other value is
 *   reported once on stderr (a line "null: error: " naming the variable)
 *   and the default is used. Read once, at VLRTSP_start.
 *
 * Frame rate (none announced unless configured)
 *   VLRTSP_FRAME_RATE, when set in the environment at VLRTSP_start, is the
 *   rate the camera runs at, a whole number of pictures a second from 1 to
 *   120. The SPS then carries it as its timing information (not as a fixed
 *   rate), so that recorders report that rate however evenly the host
 *   pushes; the RTP timestamps stay the instants of the pushes. Unset, the
 *   stream announces no rate, as before. Any other value is reported once
 *   on stderr and ignored. Both codecs.
 *
 * Sub-stream (off unless configured)
 *   VLRTSP_SUBSTREAM, when set in the environment at VLRTSP_start, adds a
 *   second, smaller stream of the same pictures at rtsp://HOST:554/sub, for
 *   recorders' detection, thumbnails and grids: "WxH" (W and H even, from
 *   64x64 to 1920x1080) or "WxH@N", which keeps every Nth pushed picture
 *   (N from 1 to 30, default 1). Its pictures are scaled from the main
 *   stream's (cropped to its aspect ratio when that differs), with the same
 *   RTP timestamps as the main pictures they come from, its own encoder
 *   (the same settings and keyframe interval, counted in its own pictures),
 *   parameter sets, SSRC and RTCP; its last picture is repeated every 50 ms
 *   times N (at most every second). While the main output is smaller than
 *   WxH the sub-stream has the main output's size (one warning on stderr per
 *   change). Every other path is the main stream; without the variable /sub
 *   is the main stream too. The viewer limit counts the viewers of both
 *   streams together. A value that names no sub-stream is reported once on
 *   stderr (a line "null: error: " naming the variable) and there is none;
 *   the main stream is never affected.
 *
 * The service and the picture pipeline are process-wide. Handles are never
 * freed. VLRTSP_start succeeds once per process: a second call returns 1 at
 * once and writes a report that starts with "null: error: " to stderr.
 * Every function does nothing (and returns 0 where it returns a value) when
 * the handle is null.
 */
#ifndef VLRTSP_H
#define VLRTSP_H

#include <stdint.h>

#if defined(__GNUC__)
#define VLRTSP_API __attribute__((visibility("default")))
#else
#define VLRTSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Event codes passed to the callback, at most one per pipeline build (the
 * first pushed picture, and the first after a change of the four sizes or a
 * VLRTSP_reset, start a new build):
 *   1  the stream is flowing: the first encoded slice went out to the clients.
 *   2  21 pulls since the last slice gave encoded units but no slice.
 */
#define VLRTSP_EVENT_STREAM_FLOWING 1
#define VLRTSP_EVENT_NO_DATA 2

typedef void (*stream_event_callback)(int32_t event, void* context);

/*
 * Creates the stream service and returns its handle. The callback may be
 * null; context is handed back to it unchanged. A later call replaces the
 * callback and context of an earlier one. Returns null when out of memory.
 */
VLRTSP_API void* VLRTSP_init(stream_event_callback callback, void* context);

/*
 * Runs the service: starts the server, blocks until VLRTSP_shutdown, then
 * stops the server and empties the picture pipeline. Returns 0 after the
 * service was stopped, 1 when it could not run. Reads VLRTSP_CREDENTIALS_FILE,
 * VLRTSP_NONCE_SECONDS, VLRTSP_KEYFRAME_INTERVAL, VLRTSP_FRAME_RATE and
 * VLRTSP_SUBSTREAM from the environment (see above).
 */
VLRTSP_API int32_t VLRTSP_start(void* handle);

/*
 * Hands one picture to the stream; the data is only read during the call.
 *   data               rows top to bottom, input_width * channels samples
 *                      per row, no padding between rows. 8-bit samples are
 *                      bytes; 16-bit samples are unsigned 16-bit values in
 *                      the machine's byte order.
 *   input_width/height size of the picture in data, in pixels (positive).
 *   output_width/height size of the encoded picture (positive). The picture
 *                      is cropped to the output's aspect ratio and scaled.
 *                      Both must be even: with an odd one the encoder does
 *                      not open and the stream stays silent for as long as
 *                      pictures of those sizes are pushed.
 *   bit_depth          8 or 16 bits per stored sample.
 *   significant_bits   0, 8, 10, 12, 14 or 16; checked for every picture.
 *                      With bit_depth 16 it gives the bits in use (8 to 16),
 *                      which are scaled to 8 bits; with 8 it is not used.
 *   channels           1 (grey) or 3 (red, green, blue in that order).
 * A picture that breaks any of these rules is ignored. A change of the four
 * sizes rebuilds the encoder. While no new picture arrives the last one is
 * sent again every 50 ms; at most 4 pictures wait for the encoder, newer
 * ones are dropped while it is behind.
 */
VLRTSP_API void VLRTSP_pushback(void* handle, const void* data, int32_t input_width,
                                int32_t input_height, int32_t output_width, int32_t output_height,
                                int32_t bit_depth, int32_t significant_bits, int32_t channels);

/*
 * Asks the service to stop; the thread in VLRTSP_start returns soon after.
 * Returns 1 (0 for a null handle). Called before VLRTSP_start it has no
 * lasting effect: the start still runs until the next VLRTSP_shutdown.
 */
VLRTSP_API int32_t VLRTSP_shutdown(void* handle);

/*
 * Drops the encoders and the waiting pictures of both streams. The server
 * and its clients stay; the streams resume with the next picture pushed,
 * their RTP timestamps going on by the time that passed.
 */
VLRTSP_API void VLRTSP_reset(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* VLRTSP_H */
