#!/usr/bin/env python3
"""Whether an NSIS installer's header holds some texts.

    nsis_header.py INSTALLER TEXT...

The header is where NSIS keeps what its pages show (the licence page's text
among them), compressed. This reads the installer's first header, unpacks
the header (LZMA, not solid: CPack's default) and looks for each TEXT as a
Unicode installer stores it (UTF-16LE). Exit status 0 when every TEXT is
there, 1 naming the first that is not, 2 when the header can't be read.
"""
import lzma
import struct
import sys


def header_of(installer):
    data = open(installer, 'rb').read()
    # The first header: flags, 0xDEADBEEF, "NullsoftInst", the header's
    # length, the length of everything that follows; then the header itself,
    # a 4-byte length (high bit: compressed) and the data.
    at = data.find(b'\xef\xbe\xad\xdeNullsoftInst') - 4
    if at < 0:
        raise ValueError('no NSIS first header')
    header_length, = struct.unpack_from('<I', data, at + 20)
    size, = struct.unpack_from('<I', data, at + 28)
    if not size & 0x80000000:
        raise ValueError('the header is not compressed')
    block = data[at + 32:at + 32 + (size & 0x7FFFFFFF)]
    # LZMA's 5-byte properties: lc, lp and pb in one byte, the dictionary size.
    lc, rest = block[0] % 9, block[0] // 9
    lp, pb = rest % 5, rest // 5
    dictionary, = struct.unpack_from('<I', block, 1)
    decompressor = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{
        'id': lzma.FILTER_LZMA1, 'dict_size': dictionary, 'lc': lc, 'lp': lp, 'pb': pb}])
    header = decompressor.decompress(block[5:], max_length=header_length)
    if len(header) != header_length:
        raise ValueError('the header is %d bytes, not %d' % (len(header), header_length))
    return header


def main(arguments):
    if len(arguments) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    try:
        header = header_of(arguments[1])
    except (OSError, ValueError, lzma.LZMAError) as error:
        print('cannot read the header of %s: %s' % (arguments[1], error), file=sys.stderr)
        return 2
    for text in arguments[2:]:
        if text.encode('utf-16-le') not in header:
            print('the header does not hold %r' % text)
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
