/* Headers of ELF files (Linux and BSD executables, shared objects and
   object files) in little-endian byte order. Lay Elf32_Ehdr or Elf64_Ehdr
   at offset 0 of the file, the program headers at e_phoff and the section
   headers at e_shoff. */
#ifndef ELF_TYPES_H
#define ELF_TYPES_H

/* Lays out the ELF file header in 32-bit and 64-bit form, and the program and section header
   entries in the 64-bit form. The structures have no packing directive, so these typedef widths
   and natural alignment alone make each field fall on its file offset. */
typedef uint16_t Elf32_Half;
typedef uint32_t Elf32_Word;
typedef uint32_t Elf32_Addr;
typedef uint32_t Elf32_Off;
typedef uint16_t Elf64_Half;
typedef uint32_t Elf64_Word;
typedef uint64_t Elf64_Xword;
typedef uint64_t Elf64_Addr;
typedef uint64_t Elf64_Off;

#define EI_NIDENT 16

enum ElfSegmentType {
    PT_NULL, PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE, PT_SHLIB, PT_PHDR, PT_TLS,
    /* Counting resumes from the explicit value, so PT_GNU_STACK is 0x6474e551 and PT_GNU_PROPERTY
       0x6474e553; inserting a name in between shifts those after it. */
    PT_GNU_EH_FRAME = 0x6474e550, PT_GNU_STACK, PT_GNU_RELRO, PT_GNU_PROPERTY
};

enum ElfSectionType {
    SHT_NULL, SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_HASH, SHT_DYNAMIC, SHT_NOTE, SHT_NOBITS,
    /* SHT_DYNSYM is 11; the explicit 14 skips two unused values, which makes SHT_SYMTAB_SHNDX 18. */
    SHT_REL, SHT_SHLIB, SHT_DYNSYM, SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY, SHT_PREINIT_ARRAY, SHT_GROUP,
    SHT_SYMTAB_SHNDX
};

typedef struct {
    unsigned char e_ident[EI_NIDENT];
    Elf32_Half e_type;
    Elf32_Half e_machine;
    Elf32_Word e_version;
    Elf32_Addr e_entry;
    Elf32_Off e_phoff;
    Elf32_Off e_shoff;
    Elf32_Word e_flags;
    Elf32_Half e_ehsize;
    Elf32_Half e_phentsize;
    Elf32_Half e_phnum;
    Elf32_Half e_shentsize;
    Elf32_Half e_shnum;
    Elf32_Half e_shstrndx;
} Elf32_Ehdr;

typedef struct {
    unsigned char e_ident[EI_NIDENT];
    Elf64_Half e_type;
    Elf64_Half e_machine;
    Elf64_Word e_version;
    Elf64_Addr e_entry;
    /* Starts at byte 32, against 28 in Elf32_Ehdr, because the entry address before it is 8 bytes
       wide. */
    Elf64_Off e_phoff;
    Elf64_Off e_shoff;
    Elf64_Word e_flags;
    Elf64_Half e_ehsize;
    Elf64_Half e_phentsize;
    Elf64_Half e_phnum;
    Elf64_Half e_shentsize;
    Elf64_Half e_shnum;
    Elf64_Half e_shstrndx;
} Elf64_Ehdr;

typedef struct {
    /* The enum has to occupy 4 bytes, or p_flags and all later fields move. */
    enum ElfSegmentType p_type;
    Elf64_Word p_flags;
    Elf64_Off p_offset;
    Elf64_Addr p_vaddr;
    Elf64_Addr p_paddr;
    Elf64_Xword p_filesz;
    /* May exceed p_filesz; the loader fills the difference with zeros. */
    Elf64_Xword p_memsz;
    Elf64_Xword p_align;
} Elf64_Phdr;

typedef struct {
    /* Byte offset into the string table section that e_shstrndx selects. */
    Elf64_Word sh_name;
    enum ElfSectionType sh_type;
    Elf64_Xword sh_flags;
    Elf64_Addr sh_addr;
    Elf64_Off sh_offset;
    Elf64_Xword sh_size;
    Elf64_Word sh_link;
    Elf64_Word sh_info;
    Elf64_Xword sh_addralign;
    Elf64_Xword sh_entsize;
} Elf64_Shdr;

#endif
