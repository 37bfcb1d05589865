// Where the runtime's ELF ends in its file, apart so that a fuzz target can feed it any bytes.
#pragma once

#include <elf.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// The image starts where the runtime's ELF ends: after the last section, program segment or header
// table, whichever lies furthest into the file open as `fd`; -1 when it is no 64-bit ELF.
static off_t elf_end_of(int fd) {
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return -1;
  off_t end = (off_t)(eh.e_shoff + (uint64_t)eh.e_shentsize * eh.e_shnum);
  off_t ph_end = (off_t)(eh.e_phoff + (uint64_t)eh.e_phentsize * eh.e_phnum);
  if (ph_end > end) end = ph_end;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (pread(fd, &ph, sizeof ph, eh.e_phoff + (off_t)i * eh.e_phentsize) != sizeof ph) return -1;
    if ((off_t)(ph.p_offset + ph.p_filesz) > end) end = (off_t)(ph.p_offset + ph.p_filesz);
  }
  return end;
}
