/* The example runs from 0x2000: the first 8 KB of flash (the vectors and the
   protected range) stay the bootloader's. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00002000, LENGTH = 0x0007C000
}

ENTRY(_start)

SECTIONS
{
    .text : { KEEP(*(.text.start)) *(.text*) *(.rodata*) } > FLASH
    /DISCARD/ : { *(.ARM.attributes) }
}
