/* Returns the upper 16 bits of the low words' unsigned product: 0x8000 times 2 gives 1. */
uint64_t mul_words(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;
    uint64_t rdx;

    rax = (uint32_t)rdi;
    dx:ax = (uint32_t)(uint16_t)rax * (uint16_t)rsi;
    rax = (uint16_t)rdx;
    return rax;
}
