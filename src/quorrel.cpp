/*
 * quorrel: pack a 128x128 PNG and its 256x256 double-density twin into an
 * icns container, as its ic07 and ic13 elements, byte for byte.
 */

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "os.h"

/* The largest image an element can carry: lengths are signed 32-bit. */
static const long long max_image_size = INT32_MAX;

/* Print one message, formatted as by printf, on standard error. */
static void
say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    os_report(fmt, ap);
    va_end(ap);
}

/*
 * Read the file at path whole into a new heap block of exactly its size.
 * Returns 0 and hands the block and its length to the caller through *data
 * and *len; or prints one message naming path and returns -1, leaving
 * *data and *len alone and holding nothing.
 */
static int
load_file(const char *path, unsigned char **data, int32_t *len)
{
    FILE *fp = os_open_input(path);
    if (fp == NULL) {
        say("Missing file %s!\n", path);
        return -1;
    }

    int rc = -1;
    long long size = 0;
    unsigned char *buf = NULL;
    if (os_seek(fp, SEEK_END) != 0) {
        say("Failed to find end of %s!\n", path);
    } else if ((size = os_tell(fp)) <= 0 || size > max_image_size) {
        say("Invalid file size (%lld) of %s!\n", size, path);
    } else if (os_seek(fp, SEEK_SET) != 0) {
        say("Failed to rewind %s!\n", path);
    } else if ((buf = static_cast<unsigned char *>(
                    malloc(static_cast<size_t>(size)))) == NULL) {
        say("Failed to allocate %zu bytes for %s!\n", static_cast<size_t>(size),
            path);
    } else if (fread(buf, static_cast<size_t>(size), 1, fp) != 1) {
        say("Failed to read %zu bytes from %s!\n", static_cast<size_t>(size),
            path);
        free(buf);
    } else {
        *data = buf;
        *len = static_cast<int32_t>(size);
        rc = 0;
    }
    fclose(fp);
    return rc;
}

/* Write v as 4 big-endian bytes. Returns 0, or -1 if the write failed. */
static int
put_be32(FILE *fp, uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v)};
    return fwrite(b, sizeof b, 1, fp) == 1 ? 0 : -1;
}

/*
 * Write the container: its header, then img1 as ic07 and img2 as ic13, front
 * to back in eight writes. The caller has checked that the total length
 * fits in 32 bits. Returns 0, or -1 as soon as a write fails.
 */
static int
write_icns(FILE *fp, const unsigned char *img1, int32_t len1,
           const unsigned char *img2, int32_t len2)
{
    const uint32_t l1 = static_cast<uint32_t>(len1);
    const uint32_t l2 = static_cast<uint32_t>(len2);

    if (fwrite("icns", 4, 1, fp) != 1 || put_be32(fp, l1 + l2 + 24) != 0 ||
        fwrite("ic07", 4, 1, fp) != 1 || put_be32(fp, l1 + 8) != 0 ||
        fwrite(img1, l1, 1, fp) != 1 || fwrite("ic13", 4, 1, fp) != 1 ||
        put_be32(fp, l2 + 8) != 0 || fwrite(img2, l2, 1, fp) != 1)
        return -1;
    return 0;
}

/* Returns 1 if images of len1 and len2 bytes overflow a 32-bit total. */
static int
too_large(long long len1, long long len2)
{
    return len1 + len2 + 24 > static_cast<long long>(UINT32_MAX);
}

/*
 * Writes the container into fp, from os_output_open, closes it and puts it
 * in place. Returns 0, -1 after saying so, or OS_AGAIN if it must be
 * written once more, another way.
 */
static int
put_container(const char *out, FILE *fp, const unsigned char *img1,
              int32_t len1, const unsigned char *img2, int32_t len2)
{
    int rc = os_output_close(fp, write_icns(fp, img1, len1, img2, len2));
    if (rc == 0)
        rc = os_output_commit();
    if (rc < 0)
        say("Failed to write %s!\n", out);
    return rc;
}

/*
 * Creates the container at out, made ready by os_output_prepare, from the
 * two loaded images. Returns 0 once it is written, closed and in place.
 * Returns -1 silently if out cannot be created, and with a message if the
 * images do not fit or the output cannot be written; nothing of the new
 * container is then left.
 */
static int
pack(const char *out, const unsigned char *img1, int32_t len1,
     const unsigned char *img2, int32_t len2)
{
    if (too_large(len1, len2)) {
        say("Images too large for %s!\n", out);
        return -1;
    }
    int rc = OS_AGAIN;
    for (int tries = 0; rc == OS_AGAIN; tries++) {
        FILE *fp = os_output_open();
        if (fp == NULL) {
            /* Once the first way was open, the output could be created. */
            if (tries > 0)
                say("Failed to write %s!\n", out);
            return -1;
        }
        rc = put_container(out, fp, img1, len1, img2, len2);
    }
    return rc;
}

/*
 * Returns 1 if both images are files of a size that loads and together they
 * are too large: worth knowing before either is read whole.
 */
static int
too_large_to_load(const char *path1, const char *path2)
{
    const long long size1 = os_file_size(path1);
    const long long size2 = os_file_size(path2);
    return size1 > 0 && size1 <= max_image_size && size2 > 0 &&
           size2 <= max_image_size && too_large(size1, size2);
}

/*
 * quorrel image.icns 1x.png 2x.png: replace image.icns with the container of
 * the two images. Returns 0 once it is written, -1 on any failure.
 */
int
main(int argc, char *argv[])
{
    if (os_args(&argc, &argv) != 0)
        return -1;
    if (argc != 4) {
        say("Usage:\n quorrel image.icns 1x.png 2x.png\n");
        return -1;
    }
    const char *out = argv[1];

    /* Neither replacing the output nor removing it after a failure may
     * take an input with it. */
    if (os_same_file(out, argv[2]) != 0 || os_same_file(out, argv[3]) != 0) {
        say("Refusing to overwrite input %s!\n", out);
        return -1;
    }
    os_output_prepare(out);

    int rc = -1;
    if (too_large_to_load(argv[2], argv[3])) {
        say("Images too large for %s!\n", out);
    } else {
        unsigned char *img1 = NULL, *img2 = NULL;
        int32_t len1 = 0, len2 = 0;
        const int rc1 = load_file(argv[2], &img1, &len1);
        const int rc2 = load_file(argv[3], &img2, &len2);
        if (rc1 == 0 && rc2 == 0)
            rc = pack(out, img1, len1, img2, len2);
        if (rc1 == 0)
            free(img1);
        if (rc2 == 0)
            free(img2);
    }
    os_output_finish(rc);
    return rc;
}
