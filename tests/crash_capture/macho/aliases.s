# Mach-O fixture: two exported names and a local one for the same code.
    .text
    .globl _mo_alias_second
    .globl _mo_alias_first
    .p2align 4
_mo_alias_second:
_mo_local_alias:
_mo_alias_first:
    movl $7, %eax
    retq
