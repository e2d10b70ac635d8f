; The Vireo debug handler, Tarn state. The agent loads it into the core's mini instruction
; cache at a 2 KB boundary (the base); it runs from there, never from memory, and makes no
; data access to its own block, so it works at any base.
;
; Layout: two halves of 32 eight-word lines. Line 0 of each half is eight NOPs and is never
; loaded (the agent puts exception-vector lines there). The entry point is base + 0x20; the
; bounce entries are base + 0x700 (data abort) and base + 0x710 (every other vector).
;
; The core's debug logic (coprocessor 14): c0 counter control, c4 debug SPSR, c5 scratch, c6
; trace buffer (a read gives the next byte, newest first; a write clears it), c8 transmit, c9
; receive, c10 DCSR, c11 debug link, c12 and c13 the trace checkpoint registers (the handler
; leaves them alone), c14 comms status (an MRC into r15 gives Z = in debug state), c15 leave
; debug state (CPSR from c4, continue at c11). A transfer to a
; full transmit register or from an empty receive register waits until the debugger has
; emptied or filled it (`tx` and `rx` below). At a debug entry the core puts the stopped address
; plus 4 in c11 and the CPSR in c4, masks IRQ and FIQ in Supervisor mode and fetches its
; reset vector, whose line branches here.
;
; Entry. On every entry the handler sends the entry header 0x00B1009C and the 39-word entry
; block, then serves messages until told to restart. It takes each message's words from the
; receive register and answers through the transmit register; every answer starts with an
; acknowledgement 0x0080xxxx, or with the command number in bits 23-16 when the handler
; cannot serve it (its parameter words are read and dropped). A zero word is no command (the
; agent sends two after every entry block).
;
; Entered without a debug event: through word 0 of an exception-vector line while running. The
; core fetched its reset vector: a branch to the vector address (a call through a null pointer),
; a reset that found the handler still in the cache, or a jump to the handler base's line. (A
; trap line's other words lead to its word 0 too: an exception taken through one arrives here
; the same way, in the exception's mode.) Nothing of the program's state has changed but its PC,
; so the handler first stops the core as a debug event would: it puts the program's r0 back and
; executes a breakpoint instruction of its own (its CPSR is then in c4, flags and mode as the
; program had them; nothing on the way here sets the flags). Entered again, in debug state, it
; sees its own breakpoint in c11 and reports the stop at the reset vector (0, or 0xFFFF0000 when
; CP15 c1 bit 13 selects the high vectors), with the DCSR's method of entry set to 7: "entered
; through a vector line, not stopped by the debug logic". The agent answers such a report with a
; break request, after which it expects one more entry header and entry block; the core is in
; debug state already, so the handler sends them by itself: it reports a second time.
; Without the DCSR's halt mode nobody is listening: the handler sends the idle marker 0x00B00000
; once and waits for any word from the receive register. A debugger that opens the core and
; finds the marker loads the handler again without a reset (which sets halt mode) and sends one
; word; the handler then stops as above.
;
; An exception whose vector instruction the bounce entries do not follow comes in at
; `exception`, in the exception's mode: its r14 and SPSR stand for the stopped address plus 4
; and the CPSR. With halt mode the handler reports at once, outside debug state, with the
; method of entry still 7 (the value the agent writes with every restart, which no debug event
; sets); the agent's break request then stops the core in the handler's own command loop, and
; the handler, entered again (in debug state now), sends one more entry header, the one extra
; word the agent takes after its break, and a new entry block. Without halt mode it sends the
; idle marker first and waits for a word, as above.
;
; Messages (command in bits 23-16, parameter bytes in bits 15-0):
;   0x03 restart: ack, then the 40-word exit block; the core leaves debug state.
;   0x14 write back: ack, then the 39-word write-back block; the handler enters again.
;   0x08 / 0x0A / 0x0C read bytes / halfwords / words: parameters address and byte count
;        (8), the address of one element (4), or none: one element after the last read (0).
;        Ack, the data (elements packed from the top of each word, a last partial word
;        right-aligned), a final status.
;   0x09 / 0x0B / 0x0D write bytes / halfwords / words: the address, then the data (elements
;        from the bottom of each word); the byte count is the data bytes + 4. A final status.
;   0x1C execute: 0 to 2 words for r0 and r1; runs the sequence at address 4 (the agent's line
;        at 0) with the return address in r14, which lies in this block; ack, then r0 and r1.
;   0x1E set process ID: the process ID and the domain access to set; ack, then the previous
;        domain access.
;   0x17 clear trace: the trace buffer is cleared; ack.
;   0x18 read trace: ack, then 64 words of the 256 trace bytes in the order they are read
;        (newest first), four to a word, the first in bits 31-24.
; A final status is the ack, or the command number in bits 23-16 when an access aborted
; (the sticky abort bit of the DCSR, which the handler then clears).
;
; Bounce entries: the exception's own vector instruction is read from memory at the table
; (0 or 0xFFFF0000 as CP15 c1 bit 13 says) and followed when it is a branch or a load of the
; PC from PC + offset; the exception's mode keeps its registers (three words and the target
; go through its stack). Any other instruction enters the handler as above.

            .org    0x20
entry:      mcr     p14, 0, r0, c5, c0, 0       ; r0 waits here while the header goes out
            mrc     p14, 0, r0, c14, c0, 0      ; the comms status: bit 30 in debug state
            and     r0, r0, #0x40000000         ; (no instruction on the way sets the flags)
            add     pc, pc, r0, lsr #28         ; in debug state on to `stopped`
            mov     r0, r0
            b       reset_vector
stopped:    mrc     p14, 0, r0, c11, c0, 0
stop_pc:    sub     r0, r0, pc                  ; at the handler's own breakpoint?
            cmp     r0, #own_break + 4 - stop_pc - 8
            bne     report
            mrc     p15, 0, r0, c1, c0, 0       ; the reset vector the core fetched, + 4, and
            tst     r0, #0x2000                 ; bit 0: the first of the two reports
            moveq   r0, #5
            movne   r0, #0xFF000000
            orrne   r0, r0, #0x00FF0000
            orrne   r0, r0, #5
            mcr     p14, 0, r0, c11, c0, 0
            mrc     p14, 0, r0, c10, c0, 0
            orr     r0, r0, #0x1C               ; method of entry 7
            mcr     p14, 0, r0, c10, c0, 0
report:     mov     r0, #0x00B10000
            orr     r0, r0, #0x9C
            tx      r0                          ; entry header
            mrc     p14, 0, r0, c11, c0, 0
            bic     r0, r0, #1
            tx      r0                          ; 0 PC + 4
            mrc     p14, 0, r0, c5, c0, 0
            tx      r0                          ; 1 r0
            mrc     p14, 0, r0, c0, c0, 0
            tx      r0                          ; 2 coprocessor 14 register 0
            tx      r1
            tx      r2
            tx      r3
            tx      r4
            tx      r5
            tx      r6
            tx      r7
            tx      r8
            tx      r9
            tx      r10
            tx      r11
            tx      r12
            mrc     p14, 0, r0, c4, c0, 0
            tx      r0                          ; 15 CPSR
            msr     cpsr_c, #0xDF               ; System: the user bank
            tx      r14                         ; 16
            tx      r13                         ; 17
            msr     cpsr_c, #0xD1               ; FIQ
            tx      r8
            tx      r9
            tx      r10
            tx      r11
            tx      r12
            tx      r14                         ; 23
            tx      r13                         ; 24
            mrs     r0, spsr
            tx      r0                          ; 25
            msr     cpsr_c, #0xD2               ; IRQ
            tx      r14                         ; 26 r14
            tx      r13                         ; 27 r13
            mrs     r0, spsr
            tx      r0                          ; 28 SPSR
            msr     cpsr_c, #0xD3               ; Supervisor
            tx      r14                         ; 29 r14
            tx      r13                         ; 30 r13
            mrs     r0, spsr
            tx      r0                          ; 31 SPSR
            msr     cpsr_c, #0xD7               ; Abort
            tx      r14                         ; 32 r14
            tx      r13                         ; 33 r13
            mrs     r0, spsr
            tx      r0                          ; 34 SPSR
            msr     cpsr_c, #0xDB               ; Undefined
            tx      r14                         ; 35 r14
            tx      r13                         ; 36 r13
            mrs     r0, spsr
            tx      r0                          ; 37 SPSR
            msr     cpsr_c, #0xD3
            mrc     p15, 0, r0, c15, c1, 0
            tx      r0                          ; 38 coprocessor 15 register 15
            mrc     p14, 0, r0, c11, c0, 0
            tst     r0, #1
            beq     loop
            bic     r0, r0, #1                  ; the first report of a reset-vector entry:
            mcr     p14, 0, r0, c11, c0, 0      ; the second follows, as after a break
            mrc     p14, 0, r0, c5, c0, 0
            b       entry

; Not in debug state, entered at the reset vector; r0 is in c5, the flags are the program's.
reset_vector: mrc   p14, 0, r0, c10, c0, 0
            and     r0, r0, #0x40000000         ; halt mode: a debugger is in charge
            add     pc, pc, r0, lsr #28
            mov     r0, r0
            b       unattended
            mrc     p14, 0, r0, c5, c0, 0
own_break:  bkpt    0                           ; stops in debug state, back at the entry
unattended: mov     r0, #0x00B00000
            tx      r0                          ; idle marker
            rx      r0                          ; any word
            b       reset_vector

; An exception the bounce entries do not follow; reported outside debug state.
exception:  mcr     p14, 0, r0, c5, c0, 0
            mcr     p14, 0, r14, c11, c0, 0     ; the exception's return address
            mrs     r0, spsr
            mcr     p14, 0, r0, c4, c0, 0       ; the CPSR it interrupted
            mrc     p14, 0, r0, c10, c0, 0
            tst     r0, #0x40000000
            bne     report                      ; halt mode: a debugger is in charge
            mov     r0, #0x00B00000
            tx      r0                          ; idle marker
            rx      r0                          ; any word
            b       report

; ---- Messages ----------------------------------------------------------------------------
loop:       bl      recv
            cmp     r0, #0
            beq     loop                        ; no command
            mov     r1, r0, lsr #16
            and     r1, r1, #0xFF               ; r1 command
            mov     r2, r0, lsl #16
            mov     r2, r2, lsr #16             ; r2 parameter bytes
            cmp     r1, #0x03
            beq     restart
            cmp     r1, #0x14
            beq     writeback
            cmp     r1, #0x1C
            beq     execute
            cmp     r1, #0x1E
            beq     setpid
            cmp     r1, #0x17
            beq     trace
            cmp     r1, #0x18
            beq     trace
            sub     r3, r1, #0x08
            cmp     r3, #5
            bhi     unknown
            tst     r1, #1
            beq     memread
            b       memwrite
unknown:    mov     r9, r2, lsr #2
drain:      subs    r9, r9, #1
            blt     refuse
            bl      recv
            b       drain
refuse:     mov     r0, r1, lsl #16
            bl      send
            b       loop

send:       tx      r0
            mov     pc, lr
recv:       rx      r0
            mov     pc, lr
ack:        mov     r0, #0x00800000
            b       send
status:     mrc     p14, 0, r6, c10, c0, 0      ; the final status of an access
            tst     r6, #0x20                   ; sticky abort
            mov     r0, #0x00800000
            bicne   r6, r6, #0x20
            mcrne   p14, 0, r6, c10, c0, 0
            movne   r0, r1, lsl #16
            b       send

execute:    mov     r9, r2, lsr #2              ; data words for r0 and r1
            mcr     p14, 0, r9, c4, c0, 0       ; kept out of the sequence's reach
            mov     r4, #0
            mov     r5, #0
            cmp     r9, #1
            blt     ex_run
            bl      recv
            mov     r4, r0
            cmp     r9, #2
            blt     ex_run
            bl      recv
            mov     r5, r0
ex_run:     mov     r0, r4
            mov     r1, r5
            mov     lr, pc
            mov     pc, #4                      ; the sequence returns with mov pc, lr
            mov     r4, r0
            mov     r5, r1
            bl      ack
            mrc     p14, 0, r9, c4, c0, 0
            cmp     r9, #1
            blt     loop
            mov     r0, r4
            bl      send
            cmp     r9, #2
            blt     loop
            mov     r0, r5
            bl      send
            b       loop

; ---- Restart and write back: the registers come back -----------------------------------------
            .org    0x420
restart:    bl      ack
            adr     r0, restart_end
            mcr     p14, 0, r0, c5, c0, 0
            b       restore
restart_end: rx     r0
            mcr     p14, 0, r0, c5, c0, 0       ; 37 r0
            rx      r0
            mcr     p14, 0, r0, c10, c0, 0      ; 38 DCSR
            rx      r0                          ; 39 flags
            movs    r0, r0, lsl #1              ; C: the counters ran, N: DCSR bit 0 was set
            mrcmi   p14, 0, r0, c10, c0, 0
            orrmi   r0, r0, #1
            mcrmi   p14, 0, r0, c10, c0, 0
            mrccs   p14, 0, r0, c0, c0, 0
            orrcs   r0, r0, #1
            mcrcs   p14, 0, r0, c0, c0, 0
            mrc     p14, 0, r0, c5, c0, 0
            mcr     p14, 0, r0, c15, c0, 0      ; leave debug state

writeback:  bl      ack
            adr     r0, writeback_end
            mcr     p14, 0, r0, c5, c0, 0
            b       restore
writeback_end: rx   r0
            mcr     p14, 0, r0, c5, c0, 0       ; 37 r0
            rx      r0
            mcr     p14, 0, r0, c0, c0, 0       ; 38 coprocessor 14 register 0
            mrc     p14, 0, r0, c5, c0, 0
            b       entry

; Words 0 to 36 of the exit and write-back blocks; returns to the address in c5.
restore:    rx      r0
            mcr     p15, 0, r0, c15, c1, 0      ; 0 coprocessor 15 register 15
            msr     cpsr_c, #0xDF               ; System: the user bank
            rx      r13                         ; 1
            rx      r14                         ; 2
            msr     cpsr_c, #0xD1               ; FIQ
            rx      r8
            rx      r9
            rx      r10
            rx      r11
            rx      r12
            rx      r13                         ; 8
            rx      r0
            msr     spsr_cxsf, r0               ; 9
            rx      r14                         ; 10
            msr     cpsr_c, #0xD2               ; IRQ
            rx      r13                         ; 11 r13
            rx      r0
            msr     spsr_cxsf, r0               ; 12 SPSR
            rx      r14                         ; 13 r14
            msr     cpsr_c, #0xD3               ; Supervisor
            rx      r13                         ; 14 r13
            rx      r0
            msr     spsr_cxsf, r0               ; 15 SPSR
            rx      r14                         ; 16 r14
            msr     cpsr_c, #0xD7               ; Abort
            rx      r13                         ; 17 r13
            rx      r0
            msr     spsr_cxsf, r0               ; 18 SPSR
            rx      r14                         ; 19 r14
            msr     cpsr_c, #0xDB               ; Undefined
            rx      r13                         ; 20 r13
            rx      r0
            msr     spsr_cxsf, r0               ; 21 SPSR
            rx      r14                         ; 22 r14
            rx      r1
            rx      r2
            rx      r3
            rx      r4
            rx      r5
            rx      r6
            rx      r7
            rx      r8
            rx      r9
            rx      r10
            rx      r11
            rx      r12
            mcr     p14, 0, r12, c4, c0, 0      ; 34 CPSR
            rx      r12                         ; 35
            rx      r0
            mcr     p14, 0, r0, c11, c0, 0      ; 36 where to continue
            mrc     p14, 0, r0, c5, c0, 0
            mov     pc, r0

; ---- Memory ------------------------------------------------------------------------------
; r3 address, r4 bytes left, r5 element size, r6 element, r7 word being packed, r8 its bytes.
memread:    sub     r5, r1, #0x08
            mov     r5, r5, lsr #1
            mov     r6, #1
            mov     r5, r6, lsl r5              ; 1, 2 or 4
            mov     r4, r5                      ; one element...
            mrc     p14, 0, r3, c5, c0, 0       ; ...after the last read
            cmp     r2, #4
            blt     rd_go
            bl      recv
            mov     r3, r0
            cmp     r2, #8
            blt     rd_go
            bl      recv
            mov     r4, r0
rd_go:      add     r0, r3, r4
            mcr     p14, 0, r0, c5, c0, 0       ; where a read without address goes on
            bl      ack
            mov     r7, #0
            mov     r8, #0
rd_next:    cmp     r4, #0
            ble     rd_end
            cmp     r5, #1
            ldreqb  r6, [r3], #1
            cmp     r5, #2
            ldreqh  r6, [r3], #2
            cmp     r5, #4
            ldreq   r6, [r3], #4
            mov     r0, r5, lsl #3
            mov     r7, r7, lsl r0
            orr     r7, r7, r6
            add     r8, r8, r5
            sub     r4, r4, r5
            cmp     r8, #4
            blt     rd_next
            mov     r0, r7
            bl      send
            mov     r7, #0
            mov     r8, #0
            b       rd_next
rd_end:     cmp     r8, #0
            mov     r0, r7
            blne    send
            bl      status
            b       loop

memwrite:   sub     r5, r1, #0x09
            mov     r5, r5, lsr #1
            mov     r6, #1
            mov     r5, r6, lsl r5              ; 1, 2 or 4
            bl      recv
            mov     r3, r0
            sub     r4, r2, #4                  ; data bytes
wr_word:    cmp     r4, #0
            ble     wr_end
            bl      recv
            mov     r7, r0
            mov     r8, #4
wr_next:    cmp     r5, #1
            streqb  r7, [r3], #1
            cmp     r5, #2
            streqh  r7, [r3], #2
            cmp     r5, #4
            streq   r7, [r3], #4
            mov     r0, r5, lsl #3
            mov     r7, r7, lsr r0
            sub     r4, r4, r5
            sub     r8, r8, r5
            cmp     r4, #0
            ble     wr_end
            cmp     r8, #0
            bgt     wr_next
            b       wr_word
wr_end:     bl      status
            b       loop

setpid:     bl      recv
            mov     r4, r0
            bl      recv
            mov     r5, r0
            mrc     p15, 0, r6, c3, c0, 0
            mcr     p15, 0, r4, c13, c0, 0
            mcr     p15, 0, r5, c3, c0, 0
            bl      ack
            mov     r0, r6
            bl      send
            b       loop

; ---- Trace buffer ------------------------------------------------------------------------
; r4 words left, r7 word being packed, r8 its bytes left.
trace:      cmp     r2, #0
            bne     unknown                     ; they take no parameters
            cmp     r1, #0x17
            mcreq   p14, 0, r0, c6, c0, 0       ; clear
            bleq    ack
            beq     loop
            bl      ack
            mov     r4, #64
tr_word:    mov     r7, #0
            mov     r8, #4
tr_byte:    mrc     p14, 0, r6, c6, c0, 0
            orr     r7, r6, r7, lsl #8
            subs    r8, r8, #1
            bgt     tr_byte
            mov     r0, r7
            bl      send
            subs    r4, r4, #1
            bgt     tr_word
            b       loop

; ---- Bounce entries ------------------------------------------------------------------------
            .org    0x700
bounce_abort: sub   sp, sp, #4                  ; a slot for the target
            stmfd   sp!, {r0-r2}
            mov     r1, #0x10                   ; data abort
            b       bounce_vector
            .org    0x710
bounce:     sub     sp, sp, #4
            stmfd   sp!, {r0-r2}
            mrs     r0, cpsr
            and     r0, r0, #0x1F               ; the mode says which vector
            cmp     r0, #0x1B
            moveq   r1, #0x04
            cmp     r0, #0x13
            moveq   r1, #0x08
            cmp     r0, #0x17
            moveq   r1, #0x0C
            cmp     r0, #0x12
            moveq   r1, #0x18
            cmp     r0, #0x11
            moveq   r1, #0x1C
bounce_vector: mrc  p15, 0, r0, c1, c0, 0
            tst     r0, #0x2000
            orrne   r1, r1, #0xFF000000
            orrne   r1, r1, #0x00FF0000         ; the high table
            ldr     r0, [r1]                    ; the vector's instruction, from memory
            and     r2, r0, #0x0F000000
            cmp     r2, #0x0A000000
            beq     bounce_branch
            mov     r2, r0, lsr #20
            and     r2, r2, #0xF7
            cmp     r2, #0x51                   ; a word load with an immediate offset...
            bne     bounce_other
            mov     r2, r0, lsl #12
            mov     r2, r2, lsr #24
            cmp     r2, #0xFF                   ; ...from PC + offset into the PC
            bne     bounce_other
            mov     r2, r0, lsl #20
            mov     r2, r2, lsr #20
            tst     r0, #0x00800000
            addne   r1, r1, r2
            subeq   r1, r1, r2
            ldr     r1, [r1, #8]
            b       bounce_go
bounce_branch: mov  r0, r0, lsl #8
            add     r1, r1, r0, asr #6
            add     r1, r1, #8
bounce_go:  str     r1, [sp, #12]
            ldmfd   sp!, {r0-r2, pc}
bounce_other: ldmfd sp!, {r0-r2}
            add     sp, sp, #4
            b       exception
