"""Convert an ONNX model into a model folder: python3 -m vorn.onnx model.onnx folder

Writes folder/model.mil and folder/weights/weight.bin, then prints the
program's inputs and outputs. A model that cannot be imported is named with
every op that could not be mapped (node, op type, opset), and the command
exits with status 1.
"""
import argparse
import sys

import vorn


def parse_shape(text):
    name, _, value = text.partition("=")
    if not name or not value:
        raise argparse.ArgumentTypeError(f"expected NAME=SIZE or NAME=D0,D1,..., got {text!r}")
    try:
        sizes = [int(v) for v in value.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"sizes of {name!r} are not integers: {value!r}") from None
    return name, sizes[0] if len(sizes) == 1 and "," not in value else sizes


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m vorn.onnx", description=__doc__.splitlines()[0])
    parser.add_argument("model", help="the .onnx file")
    parser.add_argument("folder", help="the model folder to write")
    parser.add_argument("--shape", action="append", type=parse_shape, default=[], metavar="NAME=SIZE",
                        help="size of a symbolic dimension (batch=1), or an input's shape (x=1,3,224,224)")
    args = parser.parse_args(argv)
    shapes = dict(args.shape) or None
    try:
        vorn.onnx_to_mil(args.model, args.folder, shapes)
        program = vorn.load(args.folder)
    except RuntimeError as e:
        print(f"vorn.onnx: {e}", file=sys.stderr)
        return 1
    print(f"wrote {args.folder}")
    for kind, infos in (("input", program.inputs), ("output", program.outputs)):
        for info in infos:
            print(f"  {kind} {info.name}: {info.dtype} {list(info.shape)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
