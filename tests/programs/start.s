@ Start-up of the test programs: the core enters at 0x8000 in Tarn state, in whatever mode the
@ debugger left it. The stack goes below 0x100000; main may be Tarn or Wren code (the call goes
@ through bx, so either works), and its result ends the program through the semihosting exit.
@ The zeroed data is cleared here: the image holds none of it.
    .section .text.start, "ax"
    .arm
    .global _start
_start:
    ldr     sp, =0x100000
    ldr     r0, =__bss_start
    ldr     r1, =__bss_end
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    ldr     r2, =main
    mov     lr, pc
    bx      r2
    ldr     r2, =program_exit
    bx      r2
    .pool
