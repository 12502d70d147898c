#!/bin/bash
# The README's srun commands under a real Slurm of two nodes on this
# machine: the same bytes as lamello, and a job stopped by its pre-limit
# signal that the same command with --resume finishes in a new job.
# Arguments: the build directory, the folder of the one-machine Slurm's
# scripts (slurm-up, slurm-down). Exit status 77 (skipped) without root or
# without those scripts.
set -uo pipefail
build=$1
tools=$2
if [ "$(id -u)" != 0 ] || [ ! -x "$tools/slurm-up" ]; then
  echo "skipped: needs root and the one-machine Slurm's scripts in $tools"
  exit 77
fi
work=$(mktemp -d /var/tmp/lamello-slurm.XXXXXX)
# munged and the daemons reach their sockets through it.
chmod 755 "$work"
failed=0
check() {
  local what=$1
  shift
  if "$@"; then echo "PASS: $what"; else echo "FAIL: $what"; failed=1; fi
}
up=$(SLURM_UP_NODES=2 "$tools/slurm-up" "$work/cluster") || { echo "slurm-up failed"; exit 1; }
eval "$up"
trap '"$tools/slurm-down" "$work/cluster" >/dev/null 2>&1; rm -rf "$work"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 OMPI_MCA_pml=ob1
# Open MPI's modules stay loaded, so that a sanitizer build names them.
export OMPI_MCA_mca_base_component_disable_dlclose=1 PMIX_MCA_mca_base_component_disable_dlclose=1
export PATH="$build/app:$PATH"
cd "$work" || exit 1

# The README's names, 2000 slices (its 100000 would take minutes): 20
# distinct deflated TIFFs of 512², the others hard links to them.
mkdir "$work/distinct"
"$build/bench/make_bench_series" tifz 20 512 "$work/distinct" >/dev/null
for i in $(seq 0 1999); do
  ln "$(printf 'distinct/s%05d.tif' $((i % 20 + 1)))" "$(printf 'z%05d.tif' "$i")"
done
lamello --quiet --type=uint16 'z%05d.tif' 0 1999 ref16.nii || failed=1
lamello --quiet 'z%05d.tif' 0 1999 ref.nii || failed=1

# The README's run across nodes, 2 nodes of 2 ranks here.
srun --mpi=pmix -N 2 --ntasks-per-node=2 --cpus-per-task=1 lamello-mpi --type=uint16 \
  'z%05d.tif' 0 1999 v16.nii >srun.log 2>&1
check "srun --mpi=pmix across 2 nodes: status $?" test $? -eq 0
check "... the bytes lamello writes" cmp -s ref16.nii v16.nii

# Stopped by the pre-limit signal once some slabs are synced, then resumed
# by the README's command in a new job.
srun --mpi=pmix -J stopped -N 2 --ntasks-per-node=1 --cpus-per-task=1 lamello-mpi --quiet \
  --threads=1 'z%05d.tif' 0 1999 v.nii >stopped.log 2>&1 &
job=$!
for _ in $(seq 300); do
  [ "$(cat .lamello-staging-*/synced-* 2>/dev/null | wc -l)" -ge 3 ] && break
  sleep 0.1
done
scancel --signal=USR1 -n stopped
wait "$job"
check "the stopped job ends with status $?, not 0" test $? -ne 0
check "... says so" grep -q '(SIGUSR1); the output was not written' stopped.log
check "... leaves no output" test ! -e v.nii
srun --mpi=pmix lamello-mpi --resume 'z%05d.tif' 0 1999 v.nii >resumed.log 2>&1
check "srun --mpi=pmix lamello-mpi --resume: status $?" test $? -eq 0
check "... goes on from the synced slabs" \
  grep -Eq 'resuming "v.nii": [1-9][0-9]* of [0-9]+ slabs were written and synced' resumed.log
check "... to the bytes lamello writes" cmp -s ref.nii v.nii
# The README's job array into a store, 4 tasks on 2 nodes, then its
# finishing job: the files lamello writes; and lamello-mpi's run into one.
mkdir ref && lamello --quiet --type=uint16 --chunks=16,128,128 'z%05d.tif' 0 1999 ref/v.ome.zarr || failed=1
cat >stack-part.sh <<'SCRIPT'
#!/bin/bash
#SBATCH --array=1-4 --cpus-per-task=2
lamello --quiet --part=$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT --type=uint16 \
  --chunks=16,128,128 'z%05d.tif' 0 1999 v.ome.zarr
SCRIPT
jobid=$(sbatch --parsable -o 'part-%a.log' stack-part.sh)
check "sbatch --array: job $jobid" test -n "$jobid"
sbatch --wait --dependency=afterok:"$jobid" -o finish.log \
  --wrap "lamello --quiet --finish --type=uint16 --chunks=16,128,128 'z%05d.tif' 0 1999 v.ome.zarr"
check "the finishing job: status $?" test $? -eq 0
check "... the store lamello writes" diff -r ref/v.ome.zarr v.ome.zarr
check "... no staging folder left" test -z "$(ls -d .lamello-staging-* 2>/dev/null)"
srun --mpi=pmix -N 2 --ntasks-per-node=2 --cpus-per-task=1 lamello-mpi --quiet --type=uint16 \
  --chunks=16,128,128 'z%05d.tif' 0 1999 m.ome.zarr >store.log 2>&1
check "srun lamello-mpi into a store: status $?" test $? -eq 0
mv m.ome.zarr/.zattrs m.zattrs && sed 's/"name": "m"/"name": "v"/' m.zattrs >m.ome.zarr/.zattrs
check "... the same store" diff -r v.ome.zarr m.ome.zarr
if [ "$failed" != 0 ]; then
  tail -n 20 srun.log stopped.log resumed.log part-*.log finish.log store.log
fi
exit "$failed"
