// Stand-ins for what libsquashfuse references but the runtime never uses, so that the static
// runtime links none of it.
//
// Our images are compressed with zstd only. libsquashfuse names a decoder for every SquashFS
// codec; the others are answered with an error here (LZO is GPL-2, and each costs size), so an
// image in another codec fails to read.
#include <stddef.h>
#include <stdint.h>

int uncompress(unsigned char* dest, unsigned long* dest_len, const unsigned char* src,
               unsigned long src_len) {
  (void)dest, (void)dest_len, (void)src, (void)src_len;
  return -3;  // Z_DATA_ERROR
}

int lzma_stream_buffer_decode(uint64_t* memlimit, uint32_t flags, const void* allocator,
                              const uint8_t* in, size_t* in_pos, size_t in_size, uint8_t* out,
                              size_t* out_pos, size_t out_size) {
  (void)memlimit, (void)flags, (void)allocator, (void)in, (void)in_pos, (void)in_size, (void)out,
      (void)out_pos, (void)out_size;
  return 9;  // LZMA_DATA_ERROR
}

int lzo1x_decompress_safe(const unsigned char* src, unsigned long src_len, unsigned char* dst,
                          unsigned long* dst_len, void* wrkmem) {
  (void)src, (void)src_len, (void)dst, (void)dst_len, (void)wrkmem;
  return -1;  // LZO_E_ERROR
}

int LZ4_decompress_safe(const char* src, char* dst, int compressed_size, int dst_capacity) {
  (void)src, (void)dst, (void)compressed_size, (void)dst_capacity;
  return -1;
}

// libfuse's low-level code reaches its high-level API (and that API's dlopen-based module loader)
// through two functions the runtime never needs: the command-line help behind libsquashfuse's
// usage text, and the set-up of character-device (CUSE) sessions, which a mount never receives.
void fuse_cmdline_help(void) {}

struct fuse_req;
void cuse_lowlevel_init(struct fuse_req* req, uint64_t nodeid, const void* inarg) {
  (void)req, (void)nodeid, (void)inarg;
}
