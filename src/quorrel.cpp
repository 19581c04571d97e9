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

/* The two loaded images, each a heap block and its length. */
struct images {
    unsigned char *img1, *img2;
    int32_t len1, len2;
};

/* Writes the container of the images at arg into fp. Returns 0, or -1 if a
 * write failed. */
static int
write_images(FILE *fp, const void *arg)
{
    const struct images *im = static_cast<const struct images *>(arg);
    return write_icns(fp, im->img1, im->len1, im->img2, im->len2);
}

/*
 * Puts the container of the images at the output o, held for the path out.
 * Returns 0 once it stands there, whole. Returns -1 silently if no output
 * can be created there, and with a message if the images do not fit, the
 * output could not be written, another program holds the old one, or
 * where it leads could not be told.
 */
static int
pack(struct output *o, const char *out, const struct images *im)
{
    if (too_large(im->len1, im->len2)) {
        say("Images too large for %s!\n", out);
        return -1;
    }
    switch (os_output_write(o, write_images, im)) {
    case OUTPUT_WRITTEN:
        return 0;
    case OUTPUT_FAILED:
        say("Failed to write %s!\n", out);
        return -1;
    case OUTPUT_HELD:
        say("Failed to write %s, held open by another program!\n", out);
        return -1;
    case OUTPUT_UNTOLD:
        say("Refusing to follow %s without /proc!\n", out);
        return -1;
    case OUTPUT_NOT_CREATED:
        break;
    }
    return -1;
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
    struct output *o = os_output_hold(out);
    if (os_output_names(o, argv[2]) || os_output_names(o, argv[3])) {
        say("Refusing to overwrite input %s!\n", out);
        os_output_release(o);
        return -1;
    }

    int rc = -1;
    if (too_large_to_load(argv[2], argv[3])) {
        say("Images too large for %s!\n", out);
    } else {
        struct images im = {NULL, NULL, 0, 0};
        const int rc1 = load_file(argv[2], &im.img1, &im.len1);
        const int rc2 = load_file(argv[3], &im.img2, &im.len2);
        if (rc1 == 0 && rc2 == 0)
            rc = pack(o, out, &im);
        if (rc1 == 0)
            free(im.img1);
        if (rc2 == 0)
            free(im.img2);
    }
    if (rc == 0)
        os_output_release(o);
    else
        os_output_rollback(o);
    return rc;
}
