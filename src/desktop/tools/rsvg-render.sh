#!/bin/sh
# rsvg-render.sh RSVG_CONVERT IN.svg OUT.png SIZE: the fallback renderer of
# the build when Qt's SVG module is missing.
exec "$1" -w "$4" -h "$4" -o "$3" "$2"
