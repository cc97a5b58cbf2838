/* Returns rsi's low 32 bits if rdi's low 32 bits are nonzero, otherwise rdx's. */
uint64_t late_params(uint64_t rdi, uint64_t rsi, uint64_t rdx)
{
    uint64_t rax;

    if ((uint32_t)rdi != 0) {
        rax = (uint32_t)rsi;
        return rax;
    }
    rax = (uint32_t)rdx;
    return rax;
}
