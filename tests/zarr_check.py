"""Checks an .ome.zarr store against the volume it was stacked from, as
Debian's zarr, nibabel and jsonschema read them: every level voxel for
voxel the mean of the 2 x 2 x 2 (or, where its scale says the planes were
not halved, 2 x 2) blocks of the level below, edge blocks the mean of what
they hold, integers rounded as floor(mean + 0.5); scales and translations
that follow; the .zattrs valid under the schema.

    zarr_check.py STORE REFERENCE.nii SCHEMA [LEVELS]
"""
import json
import sys

import jsonschema
import nibabel
import numpy
import zarr

store, reference, schema = sys.argv[1:4]
attrs = json.load(open(store + "/.zattrs"))
jsonschema.validate(attrs, json.load(open(schema)))
multiscale = attrs["multiscales"][0]
assert [axis["name"] for axis in multiscale["axes"]] == ["z", "y", "x"], multiscale["axes"]
datasets = multiscale["datasets"]
if len(sys.argv) > 4:
    assert len(datasets) == int(sys.argv[4]), len(datasets)
group = zarr.open_group(store, mode="r")
image = nibabel.load(reference)
expected = numpy.asarray(image.dataobj).T
zooms = [float(z) for z in image.header.get_zooms()[:3]]
first_scale = datasets[0]["coordinateTransformations"][0]["scale"]
assert numpy.allclose(first_scale[::-1], zooms), (first_scale, zooms)
level = expected.astype(numpy.float64)
scale_before = translation_before = None
for k, dataset in enumerate(datasets):
    array = group[dataset["path"]]
    scale = dataset["coordinateTransformations"][0]["scale"]
    translation = dataset["coordinateTransformations"][1]["translation"]
    if k > 0:
        halves = [s != b for s, b in zip(scale, scale_before)]
        assert halves[1] and halves[2], (k, scale, scale_before)
        for axis in range(3):
            factor = 2 if halves[axis] else 1
            assert scale[axis] == factor * scale_before[axis], (k, axis)
            want = translation_before[axis] + (scale_before[axis] / 2 if halves[axis] else 0)
            assert abs(translation[axis] - want) < 1e-9, (k, axis, translation, want)
        factors = [2 if h else 1 for h in halves]
        padded = numpy.full([(n + f - 1) // f * f for n, f in zip(level.shape, factors)], numpy.nan)
        padded[: level.shape[0], : level.shape[1], : level.shape[2]] = level
        blocks = padded.reshape(padded.shape[0] // factors[0], factors[0],
                                padded.shape[1] // factors[1], factors[1],
                                padded.shape[2] // factors[2], factors[2])
        level = numpy.nanmean(blocks, axis=(1, 3, 5))
        if numpy.issubdtype(array.dtype, numpy.integer):
            level = numpy.floor(level + 0.5)
    want = level.astype(array.dtype)
    got = array[...]
    assert got.shape == want.shape, (k, got.shape, want.shape)
    differ = numpy.argwhere(got != want)
    assert len(differ) == 0, (k, differ[:3], got[tuple(differ[0])], want[tuple(differ[0])])
    level = got.astype(numpy.float64)
    scale_before, translation_before = scale, translation
print("ok", [group[d["path"]].shape for d in datasets])
