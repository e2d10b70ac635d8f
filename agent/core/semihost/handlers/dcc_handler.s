; Comms-channel semihosting handler, Tarn state.
;
; The agent downloads this image below the top of memory and points the SWI vector at
; "entry" (word 3). Word 0 is a branch to itself on which the agent keeps a breakpoint;
; words 1 and 2 hold the semihosting SWI numbers and are patched before every download.
;
; A semihosting SWI with an operation from 1 to 22 is sent to the agent over the comms
; channel as 0xDCC00000, r0, r1; the handler then serves the agent's memory reads and writes
; until the agent answers "done" with the result for r0, and returns from the SWI.
; Every other SWI (exit, enter supervisor mode, unknown operations, SWIs that are not
; semihosting ones) and a request the user interrupted go to word 0 with all registers as
; they were at the SWI, so the core stops there and the agent serves it as a SWI stop.
;
; Comms channel (coprocessor 14): c0 control (bit 0: word to the agent not yet taken,
; bit 1: word from the agent waiting), c1 data.

stop:       b       stop                    ; word 0
swinum:     .word   0x00123456              ; word 1: Tarn semihosting SWI number
wrenswi:    .word   0xDF00DF00              ; word 2: Wren SWI instruction, twice
entry:      stmfd   sp!, {r2-r7, lr}
            mrs     r2, spsr
            tst     r2, #0x20
            bne     wren
            ldr     r3, [lr, #-4]
            bic     r3, r3, #0xFF000000
            ldr     r4, swinum
            bic     r4, r4, #0xFF000000
            cmp     r3, r4
            bne     tostop
            b       check
wren:       ldrh    r3, [lr, #-2]
            and     r3, r3, #0xFF
            ldr     r4, wrenswi
            and     r4, r4, #0xFF
            cmp     r3, r4
            bne     tostop
check:      cmp     r0, #1
            blt     tostop
            cmp     r0, #22
            bgt     tostop
            ldr     r3, hdrreq
            bl      send
            mov     r3, r0
            bl      send
            mov     r3, r1
            bl      send
serve:      bl      recv
            ldr     r4, hdrreq
            sub     r4, r3, r4
            cmp     r4, #0x10
            beq     done
            cmp     r4, #0x15
            beq     done
            cmp     r4, #0x14
            beq     tostop
            cmp     r4, #0x11
            beq     rdreq
            cmp     r4, #0x12
            beq     wrwords
            cmp     r4, #0x13
            beq     wrbyte
            b       serve
rdreq:      bl      recv
            mov     r6, r3
            bl      recv
            mov     r7, r3
            ldr     r3, hdrdata
            bl      send
rdloop:     cmp     r7, #0
            beq     serve
            ldr     r3, [r6], #4
            bl      send
            sub     r7, r7, #1
            b       rdloop
wrwords:    bl      recv
            mov     r6, r3
            bl      recv
            mov     r7, r3
wrloop:     cmp     r7, #0
            beq     serve
            bl      recv
            str     r3, [r6], #4
            sub     r7, r7, #1
            b       wrloop
wrbyte:     bl      recv
            mov     r6, r3
            bl      recv
            strb    r3, [r6]
            b       serve
done:       bl      recv
            bl      recv
            mov     r0, r3
            ldmfd   sp!, {r2-r7, lr}
            movs    pc, lr
tostop:     ldmfd   sp!, {r2-r7, lr}
            b       stop
send:       mrc     p14, 0, r5, c0, c0
            tst     r5, #1
            bne     send
            mcr     p14, 0, r3, c1, c0
            mov     pc, lr
recv:       mrc     p14, 0, r5, c0, c0
            tst     r5, #2
            beq     recv
            mrc     p14, 0, r3, c1, c0
            mov     pc, lr
hdrreq:     .word   0xDCC00000
hdrdata:    .word   0xDCC00001
