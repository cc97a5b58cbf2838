/* Returns the upper 32 bits of the unsigned 64-bit product: 0x80000000 times 2 gives 1. */
uint32_t _mul_high(uint32_t arg_4, uint32_t arg_8)
{
    uint32_t eax;
    uint32_t edx;

    eax = arg_4;
    edx:eax = (uint64_t)eax * arg_8;
    eax = edx;
    return eax;
}
