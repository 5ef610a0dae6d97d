@ blinky: toggles P2.0 of an LPC2378 (the first LED of an MCB2300-style
@ board) in a delay loop. ARM code, no interrupts, no stack, no RAM: it runs
@ as it is from 0x2000 when the bootloader starts it there ("G 8192 A").
@
@ Registers (LPC23xx user manual):
@   SCS      0xE01FC1A0  bit 0 GPIOM: ports 0 and 1 on the fast GPIO as well
@   PINSEL4  0xE002C010  bits 1:0 = 00: P2.0 is a GPIO pin
@   FIO2DIR  0x3FFFC040  bit 0 = 1: P2.0 is an output
@   FIO2SET  0x3FFFC058  writing bit 0 drives P2.0 high
@   FIO2CLR  0x3FFFC05C  writing bit 0 drives P2.0 low

        .syntax unified
        .arm
        .cpu    arm7tdmi-s

        .equ    SCS,      0xE01FC1A0
        .equ    PINSEL4,  0xE002C010
        .equ    FIO2DIR,  0x3FFFC040
        .equ    FIOSET,   0x18          @ FIO2SET - FIO2DIR
        .equ    FIOCLR,   0x1C          @ FIO2CLR - FIO2DIR
        .equ    LED,      1             @ P2.0
        .equ    DELAY,    400000        @ about a quarter second on the 4 MHz IRC

        .section .text.start, "ax"
        .global _start
_start:
        ldr     r0, =SCS
        ldr     r1, [r0]
        orr     r1, r1, #1
        str     r1, [r0]

        ldr     r0, =PINSEL4
        ldr     r1, [r0]
        bic     r1, r1, #3
        str     r1, [r0]

        ldr     r0, =FIO2DIR
        ldr     r1, [r0]
        orr     r1, r1, #LED
        str     r1, [r0]
        mov     r2, #LED

blink:
        str     r2, [r0, #FIOSET]
        bl      delay
        str     r2, [r0, #FIOCLR]
        bl      delay
        b       blink

delay:
        ldr     r3, =DELAY
1:      subs    r3, r3, #1
        bne     1b
        bx      lr

        .ltorg
