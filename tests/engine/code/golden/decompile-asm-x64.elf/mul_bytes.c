/* Puts the unsigned product of the low bytes into bits 0 to 15; bits 16 to 31 stay rdi's. */
uint64_t mul_bytes(uint64_t rdi, uint64_t rsi)
{
    uint64_t rax;

    rax = (uint32_t)rdi;
    *(uint16_t*)&rax = (uint16_t)((uint8_t)rax * (uint8_t)rsi);
    return rax;
}
