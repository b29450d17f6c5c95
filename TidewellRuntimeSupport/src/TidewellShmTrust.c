/*
 * Decides from an object's status whether a shared-memory object may be used: it must be regular,
 * owned by the effective user and not writable by group or others, checked in that order. Writers
 * use TidewellShmClaim to strip write bits from their own regions and TidewellShmCheckUnopened to
 * look up, by path, an object whose open failed. TidewellShmReplaceable picks out the user's own
 * non-regular objects for removal. Refusals are reported once per name, through a table guarded by
 * gRefusedLock, which also guards the reporter pointer.
 */
#include "TidewellRuntimeSupport/TidewellShmTrust.h"

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The order of the checks settles cases that fail more than one test: another user's FIFO is
   NotRegular, and another user's world-writable file is OwnedByOther. */
TidewellShmTrust TidewellShmTrustOf(const struct stat *status)
{
    if (status == NULL) {
        return TidewellShmStatusUnreadable;
    }
    if (!S_ISREG(status->st_mode)) {
        return TidewellShmNotRegular;
    }
    if (status->st_uid != geteuid()) {
        return TidewellShmOwnedByOther;
    }
    if ((status->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return TidewellShmWritableByOthers;
    }
    return TidewellShmTrusted;
}

/* Falls back to a local stat when the caller passes null, so the status argument is optional. */
TidewellShmTrust TidewellShmCheck(int fd, struct stat *status)
{
    struct stat own;
    struct stat *st = status != NULL ? status : &own;
    if (fstat(fd, st) != 0) {
        return TidewellShmStatusUnreadable;
    }
    return TidewellShmTrustOf(st);
}

/* Only WritableByOthers is repaired; any other verdict comes back unchanged. After a successful
   fchmod the descriptor is checked again, so the result reflects the mode now in place. If fchmod
   fails, WritableByOthers is returned. Example: mode 0666 becomes 0644, and 0775 becomes 0755. */
TidewellShmTrust TidewellShmClaim(int fd, struct stat *status)
{
    struct stat own;
    struct stat *st = status != NULL ? status : &own;
    TidewellShmTrust trust = TidewellShmCheck(fd, st);
    if (trust != TidewellShmWritableByOthers) {
        return trust;
    }
    /* Only the owner's own write right stays; reading is left as it was. */
    if (fchmod(fd, st->st_mode & 07777 & ~(mode_t)(S_IWGRP | S_IWOTH)) != 0) {
        return trust;
    }
    return TidewellShmCheck(fd, st);
}

/* Only errors that point at ownership or object type lead to a lookup. The name must be one path
   component after the leading slash, and not "." or "..", so the /dev/shm path cannot leave that
   directory. The verdict is narrowed to OwnedByOther or NotRegular, so TidewellShmTrusted here
   only means no reason to refuse was found. */
TidewellShmTrust TidewellShmCheckUnopened(const char *name, int error, struct stat *status)
{
    char path[256];
    const int says = error == EACCES || error == ENXIO || error == ELOOP || error == EINVAL || error == EISDIR;
    if (!says || status == NULL || name == NULL || name[0] != '/' || name[1] == '\0' ||
        strchr(name + 1, '/') != NULL || strcmp(name, "/..") == 0 || strcmp(name, "/.") == 0) {
        return TidewellShmTrusted;
    }
    /* A path of 256 bytes or more is not looked up, because snprintf would have cut it short. */
    int length = snprintf(path, sizeof path, "/dev/shm%s", name);
    /* Not followed: shm_open does not follow a symbolic link either. */
    if (length < 0 || (size_t)length >= sizeof path || lstat(path, status) != 0) {
        return TidewellShmTrusted;
    }
    TidewellShmTrust trust = TidewellShmTrustOf(status);
    return trust == TidewellShmOwnedByOther || trust == TidewellShmNotRegular ? trust : TidewellShmTrusted;
}

/* Only a NotRegular verdict whose status shows the effective user as owner qualifies; another
   user's FIFO stays refused. */
int TidewellShmReplaceable(TidewellShmTrust trust, const struct stat *status)
{
    return trust == TidewellShmNotRegular && status != NULL && status->st_uid == geteuid();
}

/* "nobody (uid 65534)", or "uid 65534" when the password database does not know it. */
static void TidewellShmDescribeUser(uid_t uid, char *buffer, size_t size)
{
    char scratch[2048];
    struct passwd entry;
    struct passwd *found = NULL;
    /* A failed lookup, an unknown uid or an empty user name falls back to the bare uid. */
    if (getpwuid_r(uid, &entry, scratch, sizeof scratch, &found) == 0 && found != NULL && found->pw_name != NULL &&
        found->pw_name[0] != '\0') {
        snprintf(buffer, size, "%s (uid %u)", found->pw_name, (unsigned)uid);
    } else {
        snprintf(buffer, size, "uid %u", (unsigned)uid);
    }
}

/* Writes nothing when there is no buffer or no room. Without a status, WritableByOthers names the
   effective user and shows mode 0000. */
void TidewellShmDescribeRefusal(const char *name, TidewellShmTrust trust, const struct stat *status, char *buffer,
                                size_t size)
{
    if (buffer == NULL || size == 0) {
        return;
    }
    const char *region = name != NULL ? name : "";
    char owner[320];
    char user[320];
    switch (trust) {
    case TidewellShmTrusted:
        snprintf(buffer, size, "Shared memory \"%s\" is this user's own.", region);
        return;
    case TidewellShmStatusUnreadable:
        snprintf(buffer, size, "Not using shared memory \"%s\": its owner could not be read.", region);
        return;
    case TidewellShmNotRegular:
        snprintf(buffer, size, "Not using shared memory \"%s\": it is not a regular shared-memory object.", region);
        return;
    case TidewellShmOwnedByOther:
        TidewellShmDescribeUser(status != NULL ? status->st_uid : (uid_t)-1, owner, sizeof owner);
        TidewellShmDescribeUser(geteuid(), user, sizeof user);
        snprintf(buffer, size, "Not using shared memory \"%s\": it belongs to %s, not to %s.", region, owner, user);
        return;
    case TidewellShmWritableByOthers:
        TidewellShmDescribeUser(status != NULL ? status->st_uid : geteuid(), owner, sizeof owner);
        snprintf(buffer, size, "Not using shared memory \"%s\": users other than its owner %s may write it (mode %04o).",
                 region, owner, status != NULL ? (unsigned)(status->st_mode & 07777) : 0u);
        return;
    }
    /* Reached only for a value outside the enum. */
    snprintf(buffer, size, "Not using shared memory \"%s\".", region);
}

/* The regions refused and already reported, by name. A refusal that finds the table full is
 * said without being remembered: said twice rather than never. */
enum { kRefusedCapacity = 64, kRefusedNameCapacity = 64 };
/* A slot whose first byte is NUL is free. Names of 64 bytes or more are never stored, so their
   refusals are said every time. */
static char gRefused[kRefusedCapacity][kRefusedNameCapacity];
static pthread_mutex_t gRefusedLock = PTHREAD_MUTEX_INITIALIZER;
static TidewellShmReporter gReporter = NULL;

static int TidewellShmRefusedIndex(const char *name)
{
    for (int i = 0; i < kRefusedCapacity; ++i) {
        if (gRefused[i][0] != '\0' && strncmp(gRefused[i], name, kRefusedNameCapacity) == 0) {
            return i;
        }
    }
    return -1;
}

/* The lookup and the claiming of a slot happen under one hold of the lock, so two threads refusing
   the same name at once report it once. The reporter is copied under the lock and called after
   unlocking, so a reporter that calls back into these functions does not deadlock on gRefusedLock. */
void TidewellShmReportRefusal(const char *name, TidewellShmTrust trust, const struct stat *status)
{
    if (name == NULL || trust == TidewellShmTrusted) {
        return;
    }
    pthread_mutex_lock(&gRefusedLock);
    int say = TidewellShmRefusedIndex(name) < 0;
    if (say && strlen(name) < kRefusedNameCapacity) {
        for (int i = 0; i < kRefusedCapacity; ++i) {
            if (gRefused[i][0] == '\0') {
                memcpy(gRefused[i], name, strlen(name) + 1);
                break;
            }
        }
    }
    TidewellShmReporter reporter = gReporter;
    pthread_mutex_unlock(&gRefusedLock);
    if (!say) {
        return;
    }
    char words[1024];
    TidewellShmDescribeRefusal(name, trust, status, words, sizeof words);
    if (reporter != NULL) {
        reporter(words);
    } else {
        fprintf(stderr, "%s\n", words);
    }
}

/* Frees the name's slot, so the next refusal of that name is reported again. */
void TidewellShmReportAccepted(const char *name)
{
    if (name == NULL) {
        return;
    }
    pthread_mutex_lock(&gRefusedLock);
    int index = TidewellShmRefusedIndex(name);
    if (index >= 0) {
        gRefused[index][0] = '\0';
    }
    pthread_mutex_unlock(&gRefusedLock);
}

/* Nothing is remembered, so every replacement is said. */
void TidewellShmReportReplaced(const char *name)
{
    pthread_mutex_lock(&gRefusedLock);
    TidewellShmReporter reporter = gReporter;
    pthread_mutex_unlock(&gRefusedLock);
    char words[1024];
    snprintf(words, sizeof words, "Replaced shared memory \"%s\": it was not a regular shared-memory object.",
             name != NULL ? name : "");
    if (reporter != NULL) {
        reporter(words);
    } else {
        fprintf(stderr, "%s\n", words);
    }
}

void TidewellShmSetReporter(TidewellShmReporter reporter)
{
    pthread_mutex_lock(&gRefusedLock);
    gReporter = reporter;
    pthread_mutex_unlock(&gRefusedLock);
}
