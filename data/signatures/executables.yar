/*
    Traits of programs: packing, programs hidden inside other files, and the
    calls that debuggers, injection and key logging are made of. The call
    names are looked for as text, as an import table holds them.
*/

rule packer_upx : odd
{
    meta:
        author = "Quorix"
        description = "A program packed with UPX: its section names and its packer mark"
        category = "packer"
        reliability = 90
    strings:
        $section0 = "UPX0" ascii
        $section1 = "UPX1" ascii
        $mark = "UPX!" ascii
    condition:
        (uint16(0) == 0x5A4D or uint32(0) == 0x464C457F) and 2 of them
}

rule embedded_program : odd
{
    meta:
        author = "Quorix"
        description = "A DOS stub message past the first kilobyte: a Windows program is stored inside the file"
        category = "embedded file"
        reliability = 70
    strings:
        $stub = "This program cannot be run in DOS mode" ascii
    condition:
        for any i in (1..#stub) : (@stub[i] >= 0x400)
}

rule embedded_program_base64 : suspicious
{
    meta:
        author = "Quorix"
        description = "The start of a Windows program written in Base64"
        category = "obfuscation"
        reliability = 75
    strings:
        $header = "TVqQAAMAAAAEAAAA" ascii wide
        $stub = "VGhpcyBwcm9ncmFtIGNhbm5vdCBiZSBydW4gaW4gRE9TIG1vZGU" ascii wide
    condition:
        any of them
}

rule anti_debugging_calls : odd
{
    meta:
        author = "Quorix"
        description = "Names of calls that tell a program whether a debugger watches it"
        category = "anti-debug"
        reliability = 50
    strings:
        $a1 = "IsDebuggerPresent" ascii
        $a2 = "CheckRemoteDebuggerPresent" ascii
        $a3 = "NtQueryInformationProcess" ascii
        $a4 = "OutputDebugStringA" ascii
        $a5 = "NtSetInformationThread" ascii
    condition:
        uint16(0) == 0x5A4D and 2 of them
}

rule process_injection_calls : suspicious
{
    meta:
        author = "Quorix"
        description = "Calls that write code into another process and start it there"
        category = "injection"
        reliability = 60
    strings:
        $open = "OpenProcess" ascii
        $alloc = "VirtualAllocEx" ascii
        $write = "WriteProcessMemory" ascii
        $thread1 = "CreateRemoteThread" ascii
        $thread2 = "NtCreateThreadEx" ascii
        $thread3 = "QueueUserAPC" ascii
    condition:
        uint16(0) == 0x5A4D and $alloc and $write and any of ($thread*) and $open
}

rule keyboard_capture_calls : suspicious
{
    meta:
        author = "Quorix"
        description = "Calls that read keystrokes meant for other programs"
        category = "spyware"
        reliability = 50
    strings:
        $hook = "SetWindowsHookEx" ascii
        $state = "GetAsyncKeyState" ascii
        $raw = "GetRawInputData" ascii
        $window = "GetForegroundWindow" ascii
    condition:
        uint16(0) == 0x5A4D and $window and ($hook or $state or $raw)
}
