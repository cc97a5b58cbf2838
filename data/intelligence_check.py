"""Intelligence checkers: the online services that can look a file up.

The preferences' provider button lists, through get_checkers, the checkers
that can run an on-demand lookup of the similarity service; each checker has
a `name` (stored as the chosen provider) and may have a `tilmarex_menu_name`
(its label in that list).

The checkers are the providers of the "intelligence" package that offer a
similarity lookup; the engine asks them through intelligence.similarity by
name. Listing them reads the provider files and never reaches the network.
"""

import intelligence

# The similarity service whose lookups the providers' similarity_lookup
# performs.
SIMILARITY_SERVICE = "tilmarex"

class Checker:
    """An online service that answers lookups by file hash.

    name: the provider name the program stores and passes back.
    label: the name shown to the user.
    similarity_services: names of the similarity services whose lookups
    this checker can perform (lower case).
    module: the provider module behind the checker (None when there is
    none).
    """

    def __init__(self, name, label=None, similarity_services=(), module=None):
        self.name = name
        self.label = label or name
        self.similarity_services = tuple(s.lower() for s in similarity_services)
        self.module = module

    @property
    def tilmarex_menu_name(self):
        return self.label

    def __repr__(self):
        return "Checker(%r)" % self.name


def get_checkers(data_dir, user_data_dir, online=True, similarity_service=""):
    """The checkers available to the caller, in order.

    data_dir and user_data_dir are the program's data folders (the user's
    may be empty). With `online` false no checker is listed, since every
    checker needs the network. With a similarity service name, only the
    checkers that can run that service's lookups are listed.
    """
    if not online:
        return []
    checkers = [Checker(name, name, (SIMILARITY_SERVICE,), module)
                for name, module in intelligence.providers(data_dir or "", user_data_dir or "").items()
                if callable(getattr(module, "similarity_lookup", None))]
    wanted = str(similarity_service or "").lower()
    return [c for c in checkers if not wanted or wanted in c.similarity_services]
