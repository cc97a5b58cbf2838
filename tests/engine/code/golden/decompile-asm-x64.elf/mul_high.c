/* Returns the upper 64 bits of the unsigned 128-bit product: 2^63 times 2 gives 1. */
uint64_t mul_high(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;
    uint64_t rdx;

    rax = rdi;
    rdx:rax = (uint128_t)rax * rsi;
    rax = rdx;
    return rax;
}
