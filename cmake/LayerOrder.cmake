# The product's folders, bottom first. A folder may include and link only the
# folders before it in this list, so that nothing below ever reaches up and
# no cycle can grow between them. docs/development.md shows the same order.
set(TAVREL_LAYER_ORDER core host capture delivery actions platforms ai governance app)

