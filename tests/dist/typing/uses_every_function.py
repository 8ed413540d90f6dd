"""Every function of velmora called as its stubs allow, by position and by keyword: mypy
--strict must accept this file with nothing but the wheel installed, and it runs."""

from typing import List, Sequence, Tuple

import velmora


def run(sender_rows: List[List[str]], receiver_rows: Sequence[Tuple[str, ...]]) -> List[bool]:
    sender_pk, sender_sk = velmora.key_gen()
    receiver_pk, receiver_sk = velmora.key_gen()
    tessara_pk, tessara_sk = velmora.key_gen()
    sender_okvs = velmora.build_okvs(sender_pk, sender_rows)
    receiver_okvs = velmora.build_okvs(public_key=receiver_pk, strings_in_each_row=receiver_rows)
    queries = velmora.initiate_queries(
        sender_rows, receiver_rows, sender_okvs, receiver_okvs, tessara_pk=tessara_pk
    )
    first: bytes = velmora.randomize(queries)
    second = velmora.randomize(ciphertexts=queries)
    alpha, beta, gamma, delta = velmora.combine(first, receiver_ciphertexts=second)
    sender_shares = velmora.decrypt(alpha, sender_sk)
    receiver_shares = velmora.decrypt(points=beta, bank_secret_key=receiver_sk)
    return velmora.finish(sender_shares, receiver_shares, gamma, delta, tessara_sk)


if __name__ == "__main__":
    flags = run([["NL91ABNA0417164300", "Anna"]], [("DE89370400440532013000", "Jan")])
    assert flags == [True], flags
    print("uses_every_function: ran, flags", flags)
