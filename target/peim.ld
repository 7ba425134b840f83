/* Linker script of the PEIM image. It keeps code, read-only data, writable data and base relocations, and
   has no import section at all: the module imports nothing, so the image carries no import directory. A call
   that would need an import (a library routine reached through a thunk) fails the link instead of leaving a
   jump through an empty table, and so does a global that needs a constructor: no start-up code runs it. */
OUTPUT_FORMAT(pei-i386)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + ( __section_alignment__ < 0x1000 ? . : __section_alignment__ ) :
  {
    *(.text) *(SORT(.text$*)) *(.text.*) *(.init) *(.fini)
  }
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata) *(SORT(.rdata$*)) *(.rodata) *(.rodata.*)
    /* Import thunks and tables, constructor and destructor lists and thread storage would land here; there
       must be none (see the assertions below): nothing runs before the entry point, and nothing could. */
    __import_data_start = .;
    *(.idata*)
    __import_data_end = .;
    __startup_data_start = .;
    *(.ctors*) *(.dtors*) *(.CRT*) *(.tls*)
    __startup_data_end = .;
  }
  .data BLOCK(__section_alignment__) :
  {
    *(.data) *(.data2) *(SORT(.data$*)) *(.data.*)
    *(.bss) *(.bss.*) *(COMMON)
  }
  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
  /DISCARD/ :
  {
    *(.edata*) *(.eh_frame*) *(.pdata*) *(.xdata*) *(.debug*) *(.zdebug*) *(.comment) *(.note*)
    *(.drectve) *(.gnu*) *(.rdata$zzz)
  }
}
ASSERT(__import_data_end == __import_data_start, "the PEIM imports nothing: a call needs an import thunk")
ASSERT(__startup_data_end == __startup_data_start,
       "the PEIM has no start-up code: a global needs a constructor or destructor, or thread storage")
