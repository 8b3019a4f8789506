"""The workloads of bench/converter_peers.py: single operations as a model
converter writes them in MIL (row-major [N, C, H, W] and [.., S, D] tensors,
weights in a weight file), each beside PyTorch float32 and checked against
float64. Each case function takes (vorn, torch, rng) and returns
(sides: name -> callable, reference)."""
import math

import numpy as np

HEADER = """program(1.3)
[buildInfo = dict<string, string>({"coremlc-component-MIL", "3510.2.1"},
 {"coremlc-version", "3505.4.1"}, {"coremltools-component-milinternal", ""},
 {"coremltools-version", "9.0"})]
{
"""


def ttype(shape, dtype="fp16"):
    return f"tensor<{dtype}, [{', '.join(str(d) for d in shape)}]>"


def blob_const(name, shape):
    t = ttype(shape)
    return (f'        {t} {name} = const()[name = string("{name}"), val = {t}(BLOBFILE(path = '
            f'string("@model_path/weights/{name}.bin"), offset = uint64(64)))];\n')


def ints(name, values):
    return (f'        tensor<int32, [{len(values)}]> {name} = const()[name = string("{name}"), '
            f'val = tensor<int32, [{len(values)}]>([{", ".join(str(v) for v in values)}])];\n')


def program(inputs, body, out):
    params = ", ".join(f"{ttype(shape)} {name}" for name, shape in inputs)
    return HEADER + f"    func main<ios18>({params}) {{\n{body}    }} -> ({out});\n}}\n"


def half(a):
    """Values exactly representable in fp16, as float32 (what both sides read)."""
    return np.asarray(a, dtype=np.float16).astype(np.float32)


def f64(a):
    return np.asarray(a, dtype=np.float64)


class MilSide:
    """A compiled MIL program called as a converter's model is: float32 in
    (converted to fp16 by the call), fp16 out."""

    def __init__(self, vorn, text, weights, inputs, out_shape):
        self.program = vorn.compile_mil_with_weights(text, {f"{k}.bin": v.astype(np.float16) for k, v in weights.items()})
        self.inputs = inputs
        self.out_shape = out_shape
        self.count = int(np.prod(out_shape))

    def __call__(self):
        return self.program.run(self.inputs, [self.count])[0].reshape(self.out_shape)


# ---------------------------------------------------------------- float64 references


def conv64(x, w, b, stride, pad, dil, groups):
    """Direct cross-correlation of [N, C, H, W] in float64, pad = (top, bottom, left, right)."""
    n, cin, h, wd = x.shape
    cout, cin_g, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad[0], pad[1]), (pad[2], pad[3])))
    oh = (h + pad[0] + pad[1] - (kh - 1) * dil[0] - 1) // stride[0] + 1
    ow = (wd + pad[2] + pad[3] - (kw - 1) * dil[1] - 1) // stride[1] + 1
    y = np.zeros((n, cout, oh, ow))
    cout_g = cout // groups
    for g in range(groups):
        xs = xp[:, g * cin_g:(g + 1) * cin_g]
        wg = w[g * cout_g:(g + 1) * cout_g]
        for i in range(kh):
            for j in range(kw):
                r0, c0 = i * dil[0], j * dil[1]
                patch = xs[:, :, r0:r0 + stride[0] * (oh - 1) + 1:stride[0], c0:c0 + stride[1] * (ow - 1) + 1:stride[1]]
                y[:, g * cout_g:(g + 1) * cout_g] += np.einsum("nchw,oc->nohw", patch, wg[:, :, i, j])
    return y + b[None, :, None, None]


def erf64(x):
    return np.vectorize(math.erf)(x)


def gelu_exact64(x):
    return 0.5 * x * np.vectorize(math.erfc)(-x / math.sqrt(2))


def softmax64(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def layer_norm64(x, g, b, eps=1e-5):
    c = x - x.mean(axis=-1, keepdims=True)
    return c / np.sqrt((c * c).mean(axis=-1, keepdims=True) + eps) * g + b


# ---------------------------------------------------------------- cases


def conv_case(cin, cout, size, k, stride=1, groups=1):
    pad = k // 2

    def case(vorn, torch, rng):
        x = half(rng.uniform(-1, 1, (1, cin, size, size)))
        bound = math.sqrt(3 / (cin // groups * k * k))
        w = half(rng.uniform(-bound, bound, (cout, cin // groups, k, k)))
        b = half(rng.uniform(-0.1, 0.1, cout))
        out = (size + 2 * pad - k) // stride + 1
        y_shape = (1, cout, out, out)
        body = (blob_const("w", w.shape) + blob_const("b", b.shape) + ints("st", [stride, stride]) +
                ints("pd", [pad] * 4) + ints("dl", [1, 1]) +
                f'        {ttype(y_shape)} y = conv(bias = b, dilations = dl, groups = int32({groups}), pad = pd, '
                f'pad_type = string("custom"), strides = st, weight = w, x = x)[name = string("y")];\n')
        side = MilSide(vorn, program([("x", x.shape)], body, "y"), {"w": w, "b": b}, [x], y_shape)
        f = torch.nn.functional
        xt, wt, bt = torch.from_numpy(x), torch.from_numpy(w), torch.from_numpy(b)

        def torch_run():
            with torch.no_grad():
                return f.conv2d(xt, wt, bt, stride, pad, 1, groups)

        ref = conv64(f64(x), f64(w), f64(b), (stride, stride), (pad,) * 4, (1, 1), groups)
        return {"vorn": side, "PyTorch": torch_run}, ref

    return case


def conv_batch_norm_case(vorn, torch, rng):
    """conv 3x3 64 -> 64 at 56 x 56 then batch_norm with its statistics as
    constants, as a converter writes an inference-mode block (the compiler
    folds the batch_norm into the conv)."""
    C, size = 64, 56
    shape = (1, C, size, size)
    x = half(rng.uniform(-1, 1, shape))
    bound = math.sqrt(3 / (C * 9))
    w = half(rng.uniform(-bound, bound, (C, C, 3, 3)))
    b, mean, beta = (half(rng.uniform(-0.1, 0.1, C)) for _ in range(3))
    var, gamma = half(rng.uniform(0.5, 2, C)), half(rng.uniform(0.5, 1.5, C))
    t = ttype(shape)
    body = ("".join(blob_const(k, v.shape) for k, v in (("w", w), ("b", b), ("mu", mean), ("var", var), ("g", gamma),
                                                        ("be", beta))) +
            ints("st", [1, 1]) + ints("pd", [1, 1, 1, 1]) + ints("dl", [1, 1]) +
            f'        {t} c = conv(bias = b, dilations = dl, groups = int32(1), pad = pd, pad_type = string("custom"), '
            f'strides = st, weight = w, x = x)[name = string("c")];\n'
            f'        {t} y = batch_norm(beta = be, epsilon = fp16(1e-05), gamma = g, mean = mu, variance = var, '
            f'x = c)[name = string("y")];\n')
    weights = {"w": w, "b": b, "mu": mean, "var": var, "g": gamma, "be": beta}
    side = MilSide(vorn, program([("x", shape)], body, "y"), weights, [x], shape)
    f = torch.nn.functional
    xt, wt, bt, mt, vt, gt, et = (torch.from_numpy(a) for a in (x, w, b, mean, var, gamma, beta))

    def torch_run():
        with torch.no_grad():
            return f.batch_norm(f.conv2d(xt, wt, bt, 1, 1), mt, vt, gt, et, False, 0.0, 1e-5)

    eps = float(np.float16(1e-5))
    c = conv64(f64(x), f64(w), f64(b), (1, 1), (1,) * 4, (1, 1), 1)
    ref = (c - f64(mean)[None, :, None, None]) / np.sqrt(f64(var) + eps)[None, :, None, None] * \
        f64(gamma)[None, :, None, None] + f64(beta)[None, :, None, None]
    return {"vorn": side, "PyTorch": torch_run}, ref


def conv_transpose_case(vorn, torch, rng):
    """4x4 stride 2 padding 1, 64 -> 64 channels, 28 x 28 -> 56 x 56 (an upsampling decoder layer)."""
    C, size, k = 64, 28, 4
    x = half(rng.uniform(-1, 1, (1, C, size, size)))
    w = half(rng.uniform(-1, 1, (C, C, k, k)) * math.sqrt(3 / (C * k * k)))  # [Cin, Cout, k, k]
    y_shape = (1, C, 2 * size, 2 * size)
    body = (blob_const("w", w.shape) + ints("st", [2, 2]) + ints("pd", [1, 1, 1, 1]) +
            f'        {ttype(y_shape)} y = conv_transpose(pad = pd, pad_type = string("custom"), strides = st, '
            f'weight = w, x = x)[name = string("y")];\n')
    side = MilSide(vorn, program([("x", x.shape)], body, "y"), {"w": w}, [x], y_shape)
    xt, wt = torch.from_numpy(x), torch.from_numpy(w)

    def torch_run():
        with torch.no_grad():
            return torch.nn.functional.conv_transpose2d(xt, wt, None, 2, 1)

    x64, w64 = f64(x), f64(w)
    full = np.zeros((1, C, 2 * size + 2, 2 * size + 2))
    for a in range(k):
        for b in range(k):
            full[:, :, a:a + 2 * size:2, b:b + 2 * size:2] += np.einsum("nchw,co->nohw", x64, w64[:, :, a, b])
    return {"vorn": side, "PyTorch": torch_run}, full[:, :, 1:-1, 1:-1]


def linear_case(vorn, torch, rng):
    S, D, H = 128, 768, 3072
    x = half(rng.uniform(-1, 1, (1, S, D)))
    w = half(rng.uniform(-math.sqrt(3 / D), math.sqrt(3 / D), (H, D)))
    b = half(rng.uniform(-0.1, 0.1, H))
    body = (blob_const("w", w.shape) + blob_const("b", b.shape) +
            f'        {ttype((1, S, H))} y = linear(bias = b, weight = w, x = x)[name = string("y")];\n')
    side = MilSide(vorn, program([("x", x.shape)], body, "y"), {"w": w, "b": b}, [x], (1, S, H))
    xt, wt, bt = torch.from_numpy(x), torch.from_numpy(w), torch.from_numpy(b)

    def torch_run():
        with torch.no_grad():
            return torch.nn.functional.linear(xt, wt, bt)

    return {"vorn": side, "PyTorch": torch_run}, f64(x) @ f64(w).T + f64(b)


def unary_case(mil, torch_fn, ref_fn, low=-4.0, high=4.0, shape=(1, 128, 768)):
    """One activation as converters write it; `mil` is the call's text with x as its input."""

    def case(vorn, torch, rng):
        x = half(rng.uniform(low, high, shape))
        body = f'        {ttype(shape)} y = {mil}[name = string("y")];\n'
        side = MilSide(vorn, program([("x", shape)], body, "y"), {}, [x], shape)
        xt = torch.from_numpy(x)
        fn = torch_fn(torch)

        def torch_run():
            with torch.no_grad():
                return fn(xt)

        return {"vorn": side, "PyTorch": torch_run}, ref_fn(f64(x))

    return case


def attention_case(vorn, torch, rng):
    B, H, S, E = 1, 12, 128, 64
    q, k, v = (half(rng.uniform(-1, 1, (B, H, S, E))) for _ in range(3))
    shape = (B, H, S, E)
    body = (f'        {ttype(shape)} y = scaled_dot_product_attention(key = k, query = q, value = v)'
            f'[name = string("y")];\n')
    side = MilSide(vorn, program([("q", shape), ("k", shape), ("v", shape)], body, "y"), {}, [q, k, v], shape)
    qt, kt, vt = torch.from_numpy(q), torch.from_numpy(k), torch.from_numpy(v)
    scale = 1 / math.sqrt(E)

    def torch_run():  # PyTorch 1.13 has no fused attention: the converter's own decomposition
        with torch.no_grad():
            return torch.softmax(qt @ kt.transpose(-1, -2) * scale, dim=-1) @ vt

    ref = softmax64(f64(q) @ f64(k).swapaxes(-1, -2) * scale) @ f64(v)
    return {"vorn": side, "PyTorch": torch_run}, ref


def layer_norm_case(vorn, torch, rng):
    S, D = 128, 768
    x = half(rng.uniform(-1, 1, (1, S, D)))
    g = half(rng.uniform(0.5, 1.5, D))
    b = half(rng.uniform(-0.1, 0.1, D))
    body = (blob_const("g", g.shape) + blob_const("b", b.shape) + ints("ax", [-1]) +
            f'        {ttype((1, S, D))} y = layer_norm(axes = ax, beta = b, epsilon = fp16(1e-05), gamma = g, '
            f'x = x)[name = string("y")];\n')
    side = MilSide(vorn, program([("x", x.shape)], body, "y"), {"g": g, "b": b}, [x], (1, S, D))
    xt, gt, bt = torch.from_numpy(x), torch.from_numpy(g), torch.from_numpy(b)

    def torch_run():
        with torch.no_grad():
            return torch.nn.functional.layer_norm(xt, (D,), gt, bt, 1e-5)

    return {"vorn": side, "PyTorch": torch_run}, layer_norm64(f64(x), f64(g), f64(b))


def resnet_block_case(vorn, torch, rng):
    """Two 3x3 convs 64 -> 64 at 56 x 56 (batch norm folded into their biases),
    relu, residual add, relu."""
    C, S = 64, 56
    shape = (1, C, S, S)
    x = half(rng.uniform(-1, 1, shape))
    bound = math.sqrt(3 / (C * 9))
    w1, w2 = (half(rng.uniform(-bound, bound, (C, C, 3, 3))) for _ in range(2))
    b1, b2 = (half(rng.uniform(-0.1, 0.1, C)) for _ in range(2))
    t = ttype(shape)
    conv = ('        {t} {y} = conv(bias = {b}, dilations = dl, groups = int32(1), pad = pd, pad_type = string("custom"), '
            'strides = st, weight = {w}, x = {x})[name = string("{y}")];\n')
    body = (blob_const("w1", w1.shape) + blob_const("b1", b1.shape) + blob_const("w2", w2.shape) +
            blob_const("b2", b2.shape) + ints("st", [1, 1]) + ints("pd", [1, 1, 1, 1]) + ints("dl", [1, 1]) +
            conv.format(t=t, y="c1", b="b1", w="w1", x="x") +
            f'        {t} r1 = relu(x = c1)[name = string("r1")];\n' +
            conv.format(t=t, y="c2", b="b2", w="w2", x="r1") +
            f'        {t} s = add(x = c2, y = x)[name = string("s")];\n'
            f'        {t} y = relu(x = s)[name = string("y")];\n')
    side = MilSide(vorn, program([("x", shape)], body, "y"), {"w1": w1, "b1": b1, "w2": w2, "b2": b2}, [x], shape)
    f = torch.nn.functional
    xt, w1t, w2t, b1t, b2t = (torch.from_numpy(a) for a in (x, w1, w2, b1, b2))

    def torch_run():
        with torch.no_grad():
            return torch.relu(f.conv2d(torch.relu(f.conv2d(xt, w1t, b1t, 1, 1)), w2t, b2t, 1, 1) + xt)

    x64 = f64(x)
    r1 = np.maximum(conv64(x64, f64(w1), f64(b1), (1, 1), (1,) * 4, (1, 1), 1), 0)
    ref = np.maximum(conv64(r1, f64(w2), f64(b2), (1, 1), (1,) * 4, (1, 1), 1) + x64, 0)
    return {"vorn": side, "PyTorch": torch_run}, ref


def gpt2_block_case(vorn, torch, rng):
    """A GPT-2 block as a converter writes it: layer_norm, linear with bias to
    q, k, v, heads by reshape and transpose, scaled_dot_product_attention
    with a causal bool mask, linear, residual add, layer_norm, linear, gelu
    (tanh approximation, as GPT-2 has it), linear, residual add."""
    S, D, H, F = 128, 768, 12, 3072
    E = D // H
    x = half(rng.uniform(-1, 1, (1, S, D)))
    w = {"g1": rng.uniform(0.5, 1.5, D), "b1": rng.uniform(-0.1, 0.1, D), "g2": rng.uniform(0.5, 1.5, D),
         "b2": rng.uniform(-0.1, 0.1, D), "wqkv": rng.uniform(-1, 1, (3 * D, D)) * math.sqrt(3 / D),
         "bqkv": rng.uniform(-0.1, 0.1, 3 * D), "wo": rng.uniform(-1, 1, (D, D)) * math.sqrt(3 / D),
         "bo": rng.uniform(-0.1, 0.1, D), "w1": rng.uniform(-1, 1, (F, D)) * math.sqrt(3 / D),
         "c1": rng.uniform(-0.1, 0.1, F), "w2": rng.uniform(-1, 1, (D, F)) * math.sqrt(3 / F),
         "c2": rng.uniform(-0.1, 0.1, D)}
    w = {k: half(v) for k, v in w.items()}
    t, th, tq = ttype((1, S, D)), ttype((1, S, H, E)), ttype((1, H, S, E))
    causal = ", ".join("true" if s <= l else "false" for l in range(S) for s in range(S))
    body = "".join(blob_const(k, v.shape) for k, v in w.items()) + ints("last", [-1]) + ints("heads", [1, S, H, E]) + \
        ints("perm", [0, 2, 1, 3]) + ints("merged", [1, S, D]) + f"""\
        {t} ln1 = layer_norm(axes = last, beta = b1, epsilon = fp16(1e-05), gamma = g1, x = x)[name = string("ln1")];
        {ttype((1, S, 3 * D))} qkv = linear(bias = bqkv, weight = wqkv, x = ln1)[name = string("qkv")];
        {t} q, {t} k, {t} v = split(axis = int32(-1), num_splits = int32(3), x = qkv)[name = string("qkv_split")];
        {th} qh = reshape(shape = heads, x = q)[name = string("qh")];
        {th} kh = reshape(shape = heads, x = k)[name = string("kh")];
        {th} vh = reshape(shape = heads, x = v)[name = string("vh")];
        {tq} qt = transpose(perm = perm, x = qh)[name = string("qt")];
        {tq} kt = transpose(perm = perm, x = kh)[name = string("kt")];
        {tq} vt = transpose(perm = perm, x = vh)[name = string("vt")];
        {ttype((S, S), "bool")} mask = const()[name = string("mask"), val = {ttype((S, S), "bool")}([{causal}])];
        {tq} att = scaled_dot_product_attention(attn_mask = mask, key = kt, query = qt, value = vt)[name = string("att")];
        {th} att_t = transpose(perm = perm, x = att)[name = string("att_t")];
        {t} att_m = reshape(shape = merged, x = att_t)[name = string("att_m")];
        {t} o = linear(bias = bo, weight = wo, x = att_m)[name = string("o")];
        {t} h = add(x = x, y = o)[name = string("h")];
        {t} ln2 = layer_norm(axes = last, beta = b2, epsilon = fp16(1e-05), gamma = g2, x = h)[name = string("ln2")];
        {ttype((1, S, F))} f1 = linear(bias = c1, weight = w1, x = ln2)[name = string("f1")];
        {ttype((1, S, F))} g = gelu(mode = string("TANH_APPROXIMATION"), x = f1)[name = string("g")];
        {t} f2 = linear(bias = c2, weight = w2, x = g)[name = string("f2")];
        {t} y = add(x = h, y = f2)[name = string("y")];
"""
    side = MilSide(vorn, program([("x", x.shape)], body, "y"), w, [x], (1, S, D))
    f = torch.nn.functional
    tw = {k: torch.from_numpy(v) for k, v in w.items()}
    xt = torch.from_numpy(x)
    allowed = torch.ones(S, S, dtype=torch.bool).tril()

    def heads(a):
        return a.reshape(1, S, H, E).transpose(1, 2)

    def torch_run():
        with torch.no_grad():
            n1 = f.layer_norm(xt, (D,), tw["g1"], tw["b1"], 1e-5)
            q, k, v = f.linear(n1, tw["wqkv"], tw["bqkv"]).split(D, dim=-1)
            sc = (heads(q) @ heads(k).transpose(-1, -2)) * (1 / math.sqrt(E))
            att = torch.softmax(sc.masked_fill(~allowed, float("-inf")), dim=-1) @ heads(v)
            h = xt + f.linear(att.transpose(1, 2).reshape(1, S, D), tw["wo"], tw["bo"])
            n2 = f.layer_norm(h, (D,), tw["g2"], tw["b2"], 1e-5)
            return h + f.linear(f.gelu(f.linear(n2, tw["w1"], tw["c1"]), approximate="tanh"), tw["w2"], tw["c2"])

    d = {k: f64(v) for k, v in w.items()}
    x64 = f64(x)
    n1 = layer_norm64(x64, d["g1"], d["b1"])
    q, k, v = np.split(n1 @ d["wqkv"].T + d["bqkv"], 3, axis=-1)
    hd = lambda a: a.reshape(1, S, H, E).transpose(0, 2, 1, 3)
    sc = hd(q) @ hd(k).swapaxes(-1, -2) / math.sqrt(E) + np.where(np.tri(S, dtype=bool), 0.0, -np.inf)
    att = (softmax64(sc) @ hd(v)).transpose(0, 2, 1, 3).reshape(1, S, D)
    h = x64 + att @ d["wo"].T + d["bo"]
    u = layer_norm64(h, d["g2"], d["b2"]) @ d["w1"].T + d["c1"]
    gl = 0.5 * u * (1 + np.tanh(math.sqrt(2 / math.pi) * (u + 0.044715 * u ** 3)))
    return {"vorn": side, "PyTorch": torch_run}, h + gl @ d["w2"].T + d["c2"]


def max_pool_case(vorn, torch, rng):
    """3x3 stride 2 padding 1 on [1, 64, 112, 112] (the ResNet stem's pool)."""
    shape, out = (1, 64, 112, 112), (1, 64, 56, 56)
    x = half(rng.uniform(-1, 1, shape))
    body = (ints("ks", [3, 3]) + ints("st", [2, 2]) + ints("pd", [1, 1, 1, 1]) +
            f'        {ttype(out)} y = max_pool(ceil_mode = bool(false), kernel_sizes = ks, pad = pd, '
            f'pad_type = string("custom"), strides = st, x = x)[name = string("y")];\n')
    side = MilSide(vorn, program([("x", shape)], body, "y"), {}, [x], out)
    xt = torch.from_numpy(x)

    def torch_run():
        with torch.no_grad():
            return torch.nn.functional.max_pool2d(xt, 3, 2, 1)

    xp = np.pad(f64(x), ((0, 0), (0, 0), (1, 1), (1, 1)), constant_values=-np.inf)
    ref = np.max([xp[:, :, a:a + 112:2, b:b + 112:2] for a in range(3) for b in range(3)], axis=0)
    return {"vorn": side, "PyTorch": torch_run}, ref


def softmax_case(vorn, torch, rng):
    """Over the last axis of attention scores [1, 12, 128, 128]."""
    shape = (1, 12, 128, 128)
    x = half(rng.uniform(-4, 4, shape))
    body = f'        {ttype(shape)} y = softmax(axis = int32(-1), x = x)[name = string("y")];\n'
    side = MilSide(vorn, program([("x", shape)], body, "y"), {}, [x], shape)
    xt = torch.from_numpy(x)

    def torch_run():
        with torch.no_grad():
            return torch.softmax(xt, dim=-1)

    return {"vorn": side, "PyTorch": torch_run}, softmax64(f64(x))


def softplus64(x):
    return np.log1p(np.exp(-np.abs(x))) + np.maximum(x, 0)


# (label, case, target as a bound on the vorn / PyTorch time)
CASES = {
    "c1": ("conv 3x3, 64 -> 64, 56 x 56", conv_case(64, 64, 56, 3), 1.0),
    "c2": ("conv 3x3, 128 -> 128, 28 x 28", conv_case(128, 128, 28, 3), 1.0),
    "c3": ("conv 3x3 s2, 64 -> 128, 56 x 56", conv_case(64, 128, 56, 3, stride=2), 1.0),
    "c4": ("conv 7x7 s2, 3 -> 64, 224 x 224", conv_case(3, 64, 224, 7, stride=2), 1.0),
    "c5": ("depthwise 3x3, 256 ch, 14 x 14", conv_case(256, 256, 14, 3, groups=256), 0.5),
    "c6": ("conv 1x1, 256 -> 1024, 14 x 14", conv_case(256, 1024, 14, 1), 1.0),
    "cb": ("conv 3x3 64 ch 56 x 56 + batch_norm", conv_batch_norm_case, 1.0),
    "ct": ("conv_transpose 4x4 s2, 64 ch, 28 -> 56", conv_transpose_case, 1.0),
    "l": ("linear 768 -> 3072 on [1, 128, 768]", linear_case, 1.0),
    "g": ("gelu EXACT on [1, 128, 768]",
          unary_case('gelu(mode = string("EXACT"), x = x)', lambda t: t.nn.functional.gelu, gelu_exact64), 0.5),
    "e": ("erf on [1, 128, 768]", unary_case("erf(x = x)", lambda t: t.erf, erf64), 0.5),
    "s": ("silu on [1, 128, 768]",
          unary_case("silu(x = x)", lambda t: t.nn.functional.silu, lambda v: v / (1 + np.exp(-v))), 0.5),
    "p": ("softplus on [1, 128, 768]",
          unary_case("softplus(x = x)", lambda t: t.nn.functional.softplus, softplus64), 0.5),
    "u": ("elu on [1, 128, 768]",
          unary_case("elu(alpha = fp16(1), x = x)", lambda t: t.nn.functional.elu,
                     lambda v: np.where(v > 0, v, np.expm1(v))), 0.5),
    "h": ("sinh on [1, 128, 768]", unary_case("sinh(x = x)", lambda t: t.sinh, np.sinh), 0.5),
    "a": ("sdpa [1, 12, 128, 64]", attention_case, 1.0),
    "n": ("layer_norm last axis [1, 128, 768]", layer_norm_case, 1.0),
    "mp": ("max_pool 3x3 s2 [1, 64, 112, 112]", max_pool_case, 0.5),
    "sm": ("softmax last axis [1, 12, 128, 128]", softmax_case, 0.5),
    "r": ("ResNet basic block 64 ch, 56 x 56", resnet_block_case, 1.0),
    "t": ("GPT-2 block d=768, S=128, causal", gpt2_block_case, 1.0),
}
