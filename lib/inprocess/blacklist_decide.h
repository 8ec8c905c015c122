/* The blacklist decision inside the web server, from the snapshot the service shares.
 *
 * The service, started with BLACKLIST_SHARED_SNAPSHOT naming a file, writes every snapshot it
 * publishes to that file; this library maps the file read-only and decides as the service does
 * in cached mode: the request's public addresses in order, each looked up in the snapshot, and
 * for a "BLOCK" the captcha cookie check in either form. A missing, unreadable, malformed or
 * stale snapshot counts as empty: every request passes, as on the socket path when the service
 * is down.
 *
 * A decision allocates nothing, takes no lock and makes no system call once the calling
 * thread has decided before; bl_decide may be called from many threads at once. A snapshot
 * that the service replaces is picked up by the next decision; the old mapping is released
 * only once no decision can still be reading it.
 *
 * Each answer, and each pass by its reason, is counted in the file that the service keeps beside
 * the snapshot (<snapshot>.counters), in a slot that bl_open claims and bl_close gives back; the
 * service exports the sums. Without that file the decisions are the same, only not counted.
 */
#ifndef BLACKLIST_DECIDE_H
#define BLACKLIST_DECIDE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bl_decider bl_decider;

/* Reads the settings file (NAME=value lines, as the service's units read it:
 * BLACKLIST_SHARED_SNAPSHOT, COOKIE_NAME, COOKIE_KEY, CHECKSUM_SECRET, IGNORE_PRIVATE_IPS and
 * BLACKLIST_STALE_AFTER, a duration, by default four refresh intervals) and opens the snapshot
 * it names. settings_file may name several files separated by ':', read in order, a later line
 * winning, as the units read theirs: "/etc/blacklist/blacklist.env:/etc/blacklist/secret.env"
 * for the packaged settings and secret; each of them must be readable. Returns NULL with a message
 * in error (error_size bytes at most, terminated) when the settings cannot be read or are invalid;
 * a snapshot that is not there yet is no error. */
bl_decider* bl_open(const char* settings_file, char* error, size_t error_size);

/* "OK" or "BLOCK" for one request: the client's address, the X-Forwarded-For value (repeated
 * header lines joined by ", ") and the Cookie header, each with its length (a NULL pointer with
 * length 0 is an absent value). Never fails: anything that goes wrong lets the request pass. */
const char* bl_decide(bl_decider* d, const char* remote, size_t remote_len, const char* xff,
                      size_t xff_len, const char* cookies, size_t cookies_len);

/* Releases the decider; no call may be using it. */
void bl_close(bl_decider* d);

#ifdef __cplusplus
}
#endif

#endif /* BLACKLIST_DECIDE_H */
