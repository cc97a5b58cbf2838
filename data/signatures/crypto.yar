/*
    Tables and constants of common cryptographic algorithms. A match says
    that the algorithm is built into the file, not that it is used for harm.
*/

rule crypto_aes_sbox : info
{
    meta:
        author = "Quorix"
        description = "The AES (Rijndael) substitution box, forward or inverse"
        category = "crypto"
        reliability = 90
    strings:
        $forward = { 63 7C 77 7B F2 6B 6F C5 30 01 67 2B FE D7 AB 76 }
        $inverse = { 52 09 6A D5 30 36 A5 38 BF 40 A3 9E 81 F3 D7 FB }
    condition:
        any of them
}

rule crypto_sha256_constants : info
{
    meta:
        author = "Quorix"
        description = "SHA-224/256 round constants or initial hash values, as 32-bit words of either byte order"
        category = "crypto"
        reliability = 90
    strings:
        $k_le = { 98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9 }
        $k_be = { 42 8A 2F 98 71 37 44 91 B5 C0 FB CF E9 B5 DB A5 }
        $h_le = { 67 E6 09 6A 85 AE 67 BB 72 F3 6E 3C 3A F5 4F A5 }
        $h_be = { 6A 09 E6 67 BB 67 AE 85 3C 6E F3 72 A5 4F F5 3A }
    condition:
        any of them
}

rule crypto_sha512_constants : info
{
    meta:
        author = "Quorix"
        description = "SHA-384/512 initial hash values or round constants, as 64-bit words of either byte order"
        category = "crypto"
        reliability = 90
    strings:
        $h_le = { 08 C9 BC F3 67 E6 09 6A 3B A7 CA 84 85 AE 67 BB }
        $h_be = { 6A 09 E6 67 F3 BC C9 08 BB 67 AE 85 84 CA A7 3B }
        $k_le = { 22 AE 28 D7 98 2F 8A 42 CD 65 EF 23 91 44 37 71 }
        $k_be = { 42 8A 2F 98 D7 28 AE 22 71 37 44 91 23 EF 65 CD }
    condition:
        any of them
}

rule crypto_md5_constants : info
{
    meta:
        author = "Quorix"
        description = "The first MD5 round constants (the sine table), as 32-bit words of either byte order"
        category = "crypto"
        reliability = 85
    strings:
        $t_le = { 78 A4 6A D7 56 B7 C7 E8 DB 70 20 24 EE CE BD C1 }
        $t_be = { D7 6A A4 78 E8 C7 B7 56 24 20 70 DB C1 BD CE EE }
    condition:
        any of them
}

rule crypto_crc32_table : info
{
    meta:
        author = "Quorix"
        description = "The table of the reflected CRC-32 polynomial 0xEDB88320"
        category = "checksum"
        reliability = 85
    strings:
        $table_le = { 00 00 00 00 96 30 07 77 2C 61 0E EE BA 51 09 99 }
        $table_be = { 00 00 00 00 77 07 30 96 EE 0E 61 2C 99 09 51 BA }
    condition:
        any of them
}
