# The product's folders, bottom first. A folder may include and link only the
# folders before it in this list, so that nothing below ever reaches up and
# no cycle can grow between them. The README's Layout shows the same order.
set(TAVREL_LAYER_ORDER core host capture delivery platforms governance app)

# ---------------------------------------------------------------------------
# TEMPORARY: upward includes the tree still has, as "<folder>><folder above>".
# Each one keeps its folder library from linking with -Wl,--no-undefined: the
# symbols it takes from above are resolved only when a program loads every
# folder library (through tavrelbackend). Delete an entry once its include is
# gone; a folder with no entry left links with --no-undefined again.
set(TAVREL_LAYER_EXCEPTIONS
    host>app            # logging categories
    capture>app         # logging categories, secret redaction
    capture>delivery    # HTTP request parser, FFmpeg handles, encoder families
    delivery>app        # logging categories, secret redaction
    delivery>platforms  # Twitch publishing takes its token from the sign-in
    platforms>app       # logging categories, secret redaction, atomic file write
    platforms>governance  # platform services submit their actions to the governor
    governance>app      # logging categories, secret redaction
)
