/* Hands on the result of aligned_call unchanged. */
uint64_t calls_aligned()
{
    uint64_t rax;

    rax = aligned_call();
    return rax;
}
