// Where the runtime's ELF ends in its file, apart so that a fuzz target can feed it any bytes.
#pragma once

#include <elf.h>
#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Raises `end` to offset + size; false when that sum is beyond any file offset.
static bool elf_end_extend(uint64_t* end, uint64_t offset, uint64_t size) {
  if (offset > (uint64_t)INT64_MAX || size > (uint64_t)INT64_MAX - offset) return false;
  if (offset + size > *end) *end = offset + size;
  return true;
}

// The image starts where the runtime's ELF ends: after the last section, program segment or header
// table, whichever lies furthest into the file open as `fd`; -1 when it is no 64-bit ELF.
static off_t elf_end_of(int fd) {
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return -1;
  // Offsets and sizes are the file's word: an end that does not fit a file offset is no ELF of
  // ours, rather than one that wraps round to somewhere inside the file.
  uint64_t end = 0;
  if (!elf_end_extend(&end, eh.e_shoff, (uint64_t)eh.e_shentsize * eh.e_shnum) ||
      !elf_end_extend(&end, eh.e_phoff, (uint64_t)eh.e_phentsize * eh.e_phnum))
    return -1;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const uint64_t at = eh.e_phoff + (uint64_t)i * eh.e_phentsize;  // within `end`, checked above
    if (pread(fd, &ph, sizeof ph, (off_t)at) != sizeof ph) return -1;
    if (!elf_end_extend(&end, ph.p_offset, ph.p_filesz)) return -1;
  }
  return (off_t)end;
}
