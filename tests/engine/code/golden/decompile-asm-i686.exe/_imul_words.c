/* Returns the upper 16 bits of the low words' signed product, zero-extended: 0xFFFF times 1 gives
   0xFFFF. */
uint32_t _imul_words(uint32_t arg_4, uint16_t arg_8)
{
    uint32_t eax;
    uint32_t edx;

    eax = arg_4;
    dx:ax = (int32_t)(int16_t)eax * (int16_t)arg_8;
    eax = (uint16_t)edx;
    return eax;
}
