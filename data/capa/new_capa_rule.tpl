---
# written %DATE%
rule:
  meta:
    name: %RULE_NAME%
    namespace: %RULE_CATEGORY%
    authors:
      - %RULE_AUTHOR%
    description: %RULE_DESCRIPTION%
    scopes:
      static: %RULE_SCOPE%
      dynamic: unsupported
    att&ck:
      %RULE_ATT&CK_LIST%
    mbc:
      %RULE_MBC_LIST%
    examples:
      - %SHA256%
  features:
    - %RULE_CONDITION%
