/* Calls add_pair with its own argument and 5, and returns that result. */
uint64_t tail_pass(uint64_t rdi)
{
    uint64_t rsi;

    rsi = 5;
    return add_pair(rdi, rsi);  /* tail call */
}
