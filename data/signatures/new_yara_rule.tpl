// %RULE_NAME%: written %DATE% from the sample %SHA256_UPPER%, shared as TLP:%RULE_TLP_UPPER%
rule %RULE_NAME% %RULE_TAG%
{
    meta:
        name = "%RULE_NAME%"
        author = "%RULE_AUTHOR%"
        date = "%DATE%"
        version = "%DATE_YEAR%.%DATE_MONTH%.%DATE_DAY%"
        description = "%RULE_DESCRIPTION%"
        category = "%RULE_CATEGORY%"
        reliability = %RULE_RELIABILITY%
        tlp = "%RULE_TLP%"
        sample = "%SHA256%"
    condition:
        %RULE_CONDITION%
}
