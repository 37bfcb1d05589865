// The AppImage runtime's search for the end of its own ELF, on any file. What must hold: nothing
// crashes or reads out of bounds; the answer is -1 (no 64-bit ELF, a header it cannot read, or an
// end beyond any file offset) or the furthest end of the section header table, the program header
// table and every segment, each counted without wrapping.
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "elf_end.h"

static int file = -1;

static void fail(const char* what, long long got, long long want) {
  fprintf(stderr, "%s: got %lld, expected %lld\n", what, got, want);
  abort();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (file < 0) file = memfd_create("elf", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, 0) != 0 || pwrite(file, data, size, 0) != (ssize_t)size) abort();
  const off_t end = elf_end_of(file);
  if (end == -1) return 0;

  // The true furthest end, in 128 bits; the copy of the header is aligned for reading.
  Elf64_Ehdr eh;
  if (size < sizeof eh) fail("an answer for a file shorter than a header", end, -1);
  memcpy(&eh, data, sizeof eh);
  unsigned __int128 furthest =
      (unsigned __int128)eh.e_shoff + (unsigned __int128)eh.e_shentsize * eh.e_shnum;
  unsigned __int128 ph_table =
      (unsigned __int128)eh.e_phoff + (unsigned __int128)eh.e_phentsize * eh.e_phnum;
  if (ph_table > furthest) furthest = ph_table;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    unsigned __int128 at = (unsigned __int128)eh.e_phoff + (unsigned __int128)i * eh.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > size)
      fail("an answer with a program header out of the file", end, -1);
    Elf64_Phdr ph;
    memcpy(&ph, data + (size_t)at, sizeof ph);
    unsigned __int128 seg = (unsigned __int128)ph.p_offset + ph.p_filesz;
    if (seg > furthest) furthest = seg;
  }
  if (furthest > (unsigned __int128)INT64_MAX) fail("an end beyond any file", end, -1);
  if ((unsigned __int128)end != furthest) fail("a wrong end", end, (long long)furthest);
  return 0;
}
