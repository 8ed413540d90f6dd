"""Arguments in the wrong order, and a result taken for what it is not: each checker must
report exactly the lines whose comment says rejected, each with the error code named there for
that checker, and nothing else."""

import velmora

public_key, secret_key = velmora.key_gen()
rows = [["NL91ABNA0417164300", "Anna"]]
store = velmora.build_okvs(public_key, rows)

velmora.build_okvs(rows, public_key)  # rejected: mypy arg-type, pyright reportArgumentType
velmora.initiate_queries(store, store, rows, rows, public_key)  # rejected: mypy arg-type, pyright reportArgumentType
flags: bool = velmora.finish(b"", b"", b"", b"", secret_key)  # rejected: mypy assignment, pyright reportAssignmentType
