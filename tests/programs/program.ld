/* The test programs' memory: loaded and entered at 0x8000, stack below 0x100000. */
ENTRY(_start)
SECTIONS
{
    . = 0x8000;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : ALIGN(4) { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; }
    /* Unwind tables and the tool chain's notes: a loaded image has no use for them. */
    /DISCARD/ : { *(.*.exidx* .*.attributes .comment) }
}
