/* Adds the two 32-bit halves of a signed product, wrapping at 32 bits: -1 times 1 gives
   0xFFFFFFFE. */
uint64_t imul_halves(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;
    uint64_t rdx;

    rax = (uint32_t)rdi;
    edx:eax = (int64_t)(int32_t)rax * (int32_t)rsi;
    rax = (uint32_t)rax + (uint32_t)rdx;
    return rax;
}
