uint64_t tail_alloc(uint64_t rdi)
{

    rdi = rdi + 0x10;
    return malloc@plt(rdi);  /* tail call */
}
